"""The reference server against the server as it was before its requests were
read and its replies framed natively (commit BASELINE_COMMIT, taken from git
into a temporary directory and run under another package name).

Both run in their own processes, side by side in this run, on the same
machine load (rounds alternate between them):

- 1,000 pipelined requests (set and get in turn) through one connection: the
  client writes them in one go from a pre-encoded buffer and reads until all
  the replies are in, so that the figure is the server's. Wall time per
  pipeline, and the server's CPU time per request.
- 100 concurrent callers on one ConnectionPool (set then get each): client
  CPU per request (time.process_time) beside the server's CPU per request
  (/proc/PID/stat), for each server: the server must not be the bottleneck.

Ratios are this server / the baseline server (below 1: faster).
"""

import asyncio
import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from nivra.asyncio.connection import ConnectionPool  # noqa: E402
from server_process import server_process_info  # noqa: E402
from timing import fmt_time, print_table  # noqa: E402

BASELINE_COMMIT = "b3373ca"
BASELINE_PACKAGE = "nivra_server_before"
PIPELINE = 1000
CALLERS = 100


def frame(*blocks):
    return b"".join(b"%d\n%s\n" % (len(b), b) for b in blocks) + b"\n"


@contextlib.contextmanager
def baseline_server_source():
    """A directory holding the baseline server as package BASELINE_PACKAGE,
    or None when git can not provide it."""
    root = HERE.parent
    directory = tempfile.mkdtemp(prefix="nivra-bench-")
    try:
        archive = subprocess.run(
            ["git", "-C", str(root), "archive", BASELINE_COMMIT, "src/nivra/server"],
            capture_output=True,
            check=True,
        ).stdout
        subprocess.run(["tar", "-x", "-C", directory], input=archive, check=True)
        os.rename(os.path.join(directory, "src", "nivra", "server"), os.path.join(directory, BASELINE_PACKAGE))
        yield directory
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"  baseline server unavailable ({error}): its rows are skipped")
        yield None
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PipelineClient:
    """One blocking connection that writes a pre-encoded pipeline and reads
    back exactly the bytes of its replies."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        requests, replies = [], []
        for i in range(PIPELINE // 2):
            key, value = b"key:%d" % i, b"value:%d" % i
            requests += [frame(b"set", key, value), frame(b"get", key)]
            replies += [frame(b"ok"), frame(b"ok", value)]
        self.requests = b"".join(requests)
        self.replies = b"".join(replies)
        self.buffer = bytearray(len(self.replies))

    def run(self):
        self.sock.sendall(self.requests)
        view = memoryview(self.buffer)
        got = 0
        while got < len(self.buffer):
            n = self.sock.recv_into(view[got:])
            if n == 0:
                raise ConnectionError("server closed")
            got += n

    def check(self):
        self.run()
        assert bytes(self.buffer) == self.replies

    def close(self):
        self.sock.close()


def pipeline_rounds(servers, rounds=15, pipelines=40):
    """{name: (median wall per pipeline, server CPU per request over all
    rounds)}, the servers taking turns round by round."""
    walls = {name: [] for name in servers}
    cpu = dict.fromkeys(servers, 0.0)
    for _ in range(rounds):
        for name, (client, pid) in servers.items():
            before = cpu_seconds(pid)
            start = time.perf_counter()
            for _ in range(pipelines):
                client.run()
            walls[name].append((time.perf_counter() - start) / pipelines)
            cpu[name] += cpu_seconds(pid) - before
    requests = rounds * pipelines * PIPELINE
    return {name: (statistics.median(walls[name]), cpu[name] / requests) for name in servers}


async def callers(pool, rounds):
    async def caller(index):
        key = b"caller:%d" % index
        for i in range(rounds):
            connection = await pool.get_connection()
            try:
                await connection.send_command("set", (key, b"%d" % i))
                await connection.read_response()
            finally:
                await pool.release(connection)
            connection = await pool.get_connection()
            try:
                await connection.send_command("get", (key,))
                await connection.read_response()
            finally:
                await pool.release(connection)

    await asyncio.gather(*(caller(i) for i in range(CALLERS)))


def concurrent_rounds(loop, pools, rounds=7, per_caller=40):
    """{name: (client CPU per request, server CPU per request)} over all
    rounds, the servers taking turns round by round."""
    client = dict.fromkeys(pools, 0.0)
    server = dict.fromkeys(pools, 0.0)
    for _ in range(rounds):
        for name, (pool, pid) in pools.items():
            server_cpu, client_cpu = cpu_seconds(pid), time.process_time()
            loop.run_until_complete(callers(pool, per_caller))
            client[name] += time.process_time() - client_cpu
            server[name] += cpu_seconds(pid) - server_cpu
    requests = rounds * CALLERS * per_caller * 2
    return {name: (client[name] / requests, server[name] / requests) for name in pools}


def row(name, native, baseline):
    return {"name": f"server: {name}", "native_s": native, "baseline_s": baseline, "ratio": native / baseline}


def measure(source, label, extra_args):
    """Rows for both servers run with ``extra_args``, and the CPU split at
    CALLERS concurrent callers."""
    rows = []
    with contextlib.ExitStack() as stack:
        servers = {
            "now": stack.enter_context(server_process_info(*extra_args)),
            "before": stack.enter_context(server_process_info(*extra_args, module=BASELINE_PACKAGE, pythonpath=source)),
        }
        clients = {}
        for name, (host, port, pid) in servers.items():
            client = PipelineClient(host, port)
            stack.callback(client.close)
            client.check()
            clients[name] = (client, pid)
        pipeline = pipeline_rounds(clients)
        rows.append(row(f"1,000 pipelined set/get, wall ({label})", pipeline["now"][0], pipeline["before"][0]))
        rows.append(row(f"1,000 pipelined set/get, server CPU ({label})", pipeline["now"][1], pipeline["before"][1]))

        loop = asyncio.new_event_loop()
        stack.callback(loop.close)
        pools = {}
        for name, (host, port, pid) in servers.items():
            pool = ConnectionPool(host=host, port=port, max_connections=CALLERS)
            loop.run_until_complete(callers(pool, 2))  # every connection opened
            stack.callback(lambda pool=pool: loop.run_until_complete(pool.disconnect()))
            pools[name] = (pool, pid)
        concurrent = concurrent_rounds(loop, pools)
        rows.append(
            row(f"{CALLERS} callers, server CPU per request ({label})", concurrent["now"][1], concurrent["before"][1])
        )
    return rows, pipeline, concurrent


def main():
    rows = []
    summary = []
    with baseline_server_source() as source:
        if source is None:
            return rows
        runs = [("asyncio", [])]
        try:
            import uvloop  # noqa: F401

            runs.append(("uvloop", ["--uvloop"]))
        except ImportError:
            print("  uvloop is not installed: its rows are skipped")
        for label, extra_args in runs:
            more, pipeline, concurrent = measure(source, label, extra_args)
            rows += more
            summary.append((label, pipeline, concurrent))

    print_table(f"Reference server (baseline: the server of commit {BASELINE_COMMIT})", rows)
    for label, pipeline, concurrent in summary:
        speedup = pipeline["before"][0] / pipeline["now"][0]
        print(f"  {label}: pipelined 1,000 set/get at {speedup:.1f}x the baseline server's throughput;")
        print(f"  {CALLERS} concurrent callers, CPU per request:")
        for name in ("now", "before"):
            client_cpu, server_cpu = concurrent[name]
            print(
                f"    server {name:<6}: server {fmt_time(server_cpu).strip():>10}, "
                f"client {fmt_time(client_cpu).strip():>10} (server/client {server_cpu / client_cpu:.2f})"
            )
    return rows


if __name__ == "__main__":
    main()
