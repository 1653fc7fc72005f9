"""Client under faults (tests/faults.py and the reference server): lost,
stalled, killed and restarted servers, cancelled callers. Each fault gives
its callers a clear error or a transparent resend, never a wrong reply, a
leak or a hang."""

from __future__ import annotations

import asyncio
import logging
import random
import socket

import pytest

import nivra
from faults import KEY_VALUE as VALUE
from nivra import Client
from nivra.core import encode_command
from support import client_for, run, wait_until


def test_refused_connection_fails_fast_naming_host_and_port(refusing_port):
    async def main():
        async with Client("127.0.0.1", refusing_port, retries=3) as client:
            results = await asyncio.gather(client.get("k"), client.ping(), return_exceptions=True)
            return results, client.stats()

    results, stats = run(main())
    for error in results:
        assert type(error) is nivra.ConnectionError
        assert (error.host, error.port) == ("127.0.0.1", refusing_port)
        assert f"127.0.0.1:{refusing_port}" in str(error)
        assert isinstance(error.__cause__, OSError)
    assert stats["retries"] == 0 and stats["connects"] == 0


def test_host_name_that_cannot_be_encoded_fails_the_request_instead_of_hanging():
    async def main():
        async with Client("a..b", 7036) as client:  # refused before any lookup
            with pytest.raises(nivra.ConnectionError, match="cannot connect to a..b:7036"):
                await client.ping()

    run(main())


# A reply cut by a fault, for a safe command (get) and for incr.
LOSS_FAULTS = {
    "close before the reply": ("close", 0),
    "close mid-reply": ("close", None),
    "reset mid-reply": ("reset", None),
    "garbage": ("garbage", None),
}


@pytest.fixture(params=list(LOSS_FAULTS))
def losing(faults, request):
    """The fault server, set to lose the next reply in each of the ways above."""
    faults.inject(*LOSS_FAULTS[request.param])
    return faults


def test_lost_reply_of_a_safe_command_is_resent_on_a_new_connection(losing):
    async def main():
        async with client_for(losing, retry_backoff=0.01) as client:
            return await client.get("key"), client.stats()

    value, stats = run(main())
    assert value == VALUE
    assert stats["retries"] == 1 and stats["reconnects"] == 1


def test_lost_reply_of_incr_fails_cleanly_and_is_not_resent(losing):
    async def main():
        async with client_for(losing, retry_backoff=0.01) as client:
            with pytest.raises(nivra.ConnectionError) as caught:
                await client.incr("counter")
            return caught.value, await client.incr("counter"), client.stats()

    error, after, stats = run(main())
    assert f"127.0.0.1:{losing.port}" in str(error)
    assert stats["retries"] == 0
    # The server ran the lost incr once (its reply was lost), never twice.
    assert after == 2 and [r[0] for r in losing.requests].count(b"incr") == 2


def test_retries_zero_switches_resending_off(faults):
    faults.inject("close", 0)

    async def main():
        async with client_for(faults, retries=0) as client:
            with pytest.raises(nivra.ConnectionError):
                await client.get("key")
            return await client.get("key"), client.stats()

    value, stats = run(main())
    assert value == VALUE and stats["retries"] == 0


def test_stalled_server_times_out_every_pending_caller_and_the_next_request_works(faults):
    faults.inject("stall")

    async def main():
        # The bound also covers the request after the release, with its
        # reconnection: a busy machine can take more than a few tenths for that.
        async with client_for(faults, command_timeout=1.0) as client:
            stalled = await asyncio.gather(*(client.get("key") for _ in range(5)), return_exceptions=True)
            faults.release()
            return stalled, await client.get("key"), client.stats()

    stalled, value, stats = run(main())
    assert all(type(e) is nivra.TimeoutError and "command_timeout" in str(e) for e in stalled), stalled
    assert value == VALUE
    assert stats["timeouts"] == 1 and stats["retries"] == 0 and stats["reconnects"] == 1


def test_caller_timeout_leaves_its_slot_and_the_connection_is_kept(faults):
    faults.inject("stall")

    async def main():
        async with client_for(faults) as client:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.1):
                    await client.get("key")
            late = client.echo("mine")  # queued behind the stalled reply
            faults.release()
            return await late, client.stats()

    value, stats = run(main())
    assert value == b"mine"
    assert stats["discarded"] == 1 and stats["connects"] == 1 and stats["pending"] == 0


def test_close_cancelled_while_waiting_for_replies_still_closes_everything(faults):
    faults.inject("stall")

    async def main():
        client = client_for(faults, close_timeout=30)
        pending = client.get("key")
        await wait_until(lambda: client.stats()["connections_open"] == 1)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.1):
                await client.close()
        # Cut short, close() still shut the connection and failed the caller.
        assert client.stats()["connections_open"] == 0 and client.stats()["pending"] == 0
        with pytest.raises(nivra.ConnectionError):
            await pending
        faults.release()
        # And the client can be used again.
        value = await client.get("key")
        await client.close()
        return value

    assert run(main()) == VALUE


def test_max_pending_holds_back_callers_until_replies_make_room(faults):
    faults.inject("stall")

    async def main():
        async with client_for(faults, max_pending=3) as client:
            calls = [client.echo(str(i)) for i in range(10)]
            await wait_until(lambda: len(faults.requests) >= 1)
            written, pending = client.stats()["bytes_out"], client.stats()["pending"]
            faults.release()
            return written, pending, await asyncio.gather(*calls)

    written, pending, values = run(main())
    assert written == 3 * len(encode_command("echo", ("0",))) and pending == 10
    assert values == [str(i).encode() for i in range(10)]


def test_cancelled_waiter_beyond_max_pending_is_never_sent(faults):
    faults.inject("stall")

    async def main():
        async with client_for(faults, max_pending=1) as client:
            first = client.get("key")
            dropped = client.echo("dropped")
            dropped.cancel()
            kept = client.echo("kept")
            await wait_until(lambda: len(faults.requests) >= 1)
            faults.release()
            return await first, await kept

    assert run(main()) == (VALUE, b"kept")
    assert [b"echo", b"dropped"] not in faults.requests


@pytest.mark.parametrize("how", ["unsolicited", "push"])
def test_reply_nobody_asked_for_drops_the_connection_not_a_caller(faults, how):
    async def main():
        async with client_for(faults, retry_backoff=0.01) as client:
            assert await client.get("key") == VALUE
            if how == "push":
                await asyncio.to_thread(faults.push)
            else:
                faults.inject("unsolicited")
                assert await client.get("key") == VALUE
            await wait_until(lambda: client.stats()["connections_open"] == 0)
            return await client.echo("after"), client.stats()

    value, stats = run(main())
    assert value == b"after" and stats["reconnects"] == 1
    assert stats["replies"] == stats["requests"]  # the stray one is not counted as a reply


def test_idle_connection_closed_by_the_server_is_reopened_on_demand(faults):
    async def main():
        async with client_for(faults) as client:
            await client.ping()
            await asyncio.to_thread(faults.close_idle)
            await wait_until(lambda: client.stats()["connections_open"] == 0)
            return await client.get("key"), client.stats()

    value, stats = run(main())
    assert value == VALUE and stats["reconnects"] == 1 and stats["retries"] == 0


def test_server_killed_and_restarted_under_100_tasks(faults):
    """Safe commands come through by being resent; each incr either fails
    cleanly or counts exactly once; no task ever sees another's reply."""
    tasks = 100
    faults.inject("stall")  # holds every request behind the first one

    async def worker(client, task):
        # Half the tasks have an incr in flight when the server dies.
        counted = await incr(client) if task % 2 else None
        key = f"key:{task}"
        await client.set(key, key)
        assert await client.get(key) == key.encode()
        return counted if task % 2 else await incr(client)

    async def incr(client):
        try:
            return await client.incr("counter")
        except nivra.ConnectionError:
            return None

    async def main():
        async with client_for(faults, connections=2, retry_backoff=0.05) as client:
            work = asyncio.gather(*(worker(client, t) for t in range(tasks)))
            await wait_until(lambda: len(faults.requests) >= 1)
            await asyncio.sleep(0.05)  # let the tasks queue behind the stall
            await asyncio.to_thread(faults.kill)
            await asyncio.to_thread(faults.restart)
            return await work, client.stats()

    results, stats = run(main())
    counted = [r for r in results if r is not None]
    # Every incr the server received ran once and was never sent again: the
    # ones whose reply was lost are among the callers that got an error.
    executed = [request[0] for request in faults.requests].count(b"incr")
    assert int(faults.store.get(b"counter", b"0")) == executed <= tasks
    assert len(set(counted)) == len(counted) <= executed
    assert executed - len(counted) <= tasks - len(counted)
    assert stats["pending"] == 0


def test_server_down_during_resends_gives_up_after_the_retries(faults):
    faults.inject("stall")

    async def main():
        async with client_for(faults, retries=2, retry_backoff=0.01) as client:
            call = client.get("key")
            await wait_until(lambda: len(faults.requests) >= 1)
            await asyncio.to_thread(faults.kill)
            with pytest.raises(nivra.ConnectionError) as caught:
                await call
            return caught.value, client.stats()

    error, stats = run(main())
    assert "cannot connect" in str(error) and isinstance(error.__cause__, OSError)
    assert stats["retries"] == 2


def test_ten_thousand_requests_with_a_fifth_cancelled(server):
    run(cancellation_storm(server.host, server.port, requests=10_000))


async def cancellation_storm(host, port, requests, seed=15):
    """Requests from many tasks, a random fifth cancelled at a random point:
    every finished request has its own reply, nothing stays pending, and the
    connection is never replaced."""
    rng = random.Random(seed)
    async with Client(host, port) as client:

        async def one(i):
            token = f"req-{i}"
            assert await client.echo(token) == token.encode()

        tasks = [asyncio.ensure_future(one(i)) for i in range(requests)]
        for _ in range(len(tasks) // 5):
            victim = tasks[rng.randrange(len(tasks))]
            victim.cancel()
            if rng.random() < 0.5:
                await asyncio.sleep(0)
        results = await asyncio.gather(*tasks, return_exceptions=True)
        stats = client.stats()
    errors = [r for r in results if r is not None and not isinstance(r, asyncio.CancelledError)]
    assert not errors, errors[:3]
    assert stats["pending"] == 0 and stats["connects"] == 1
    # Cancelled callers' replies were read and dropped (those cancelled while
    # still held back by max_pending were never sent).
    assert 0 < stats["discarded"] < stats["replies"] <= stats["requests"]
    return stats


@pytest.mark.parametrize("with_incr", [False, True], ids=["safe", "with incr"])
def test_pipeline_cut_mid_replies_is_resent_whole_only_when_safe(faults, with_incr):
    faults.inject("close", times=1)
    faults.store[b"counter"] = b"0"

    async def main():
        async with client_for(faults, retry_backoff=0.01) as client:
            pipe = client.pipeline()
            pipe.set("a", "1").get("key")
            if with_incr:
                pipe.incr("counter")
            try:
                return await pipe.execute(), client.stats()
            except nivra.ConnectionError as error:
                return error, client.stats()

    result, stats = run(main())
    if with_incr:
        assert type(result) is nivra.ConnectionError and stats["retries"] == 0
        runs = [r[0] for r in faults.requests].count(b"incr")
        assert runs <= 1 and faults.store[b"counter"] == b"%d" % runs  # never twice
    else:
        assert result == [None, VALUE] and stats["retries"] == 1


def test_cancelled_pipeline_replies_are_dropped_and_large_pipelines_span_reads(faults):
    faults.inject("stall")

    async def main():
        async with client_for(faults) as client:
            pipe = client.pipeline()
            for i in range(3):
                pipe.echo(f"dropped-{i}")
            cancelled = asyncio.ensure_future(pipe.execute())
            await wait_until(lambda: len(faults.requests) >= 1)
            cancelled.cancel()
            faults.release()
            big = client.pipeline()
            for i in range(5000):
                big.echo(f"value-{i}-" + "x" * 50)
            results = await big.execute()
            return results, client.stats()

    results, stats = run(main())
    assert results == [f"value-{i}-".encode() + b"x" * 50 for i in range(5000)]
    assert stats["discarded"] == 3 and stats["connects"] == 1


def test_connect_timeout_bounds_a_connection_that_never_completes():
    # A listener that never answers: the TCP handshake completes in the
    # kernel, the TLS handshake never does.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]

        async def main():
            async with Client("127.0.0.1", port, ssl=True, connect_timeout=0.2) as client:
                with pytest.raises(nivra.TimeoutError) as caught:
                    await client.ping()
                return caught.value, client.stats()

        error, stats = run(main())
    assert f"cannot connect to 127.0.0.1:{port}" in str(error) and "connect_timeout" in str(error)
    assert stats["retries"] == 0 and stats["pending"] == 0


def test_connects_losses_and_resends_are_logged(faults, caplog):
    faults.inject("close", 0)
    caplog.set_level(logging.INFO, logger="nivra")

    async def main():
        async with client_for(faults, retry_backoff=0.01) as client:
            return await client.get("key")

    assert run(main()) == VALUE
    messages = [record.getMessage() for record in caplog.records if record.name == "nivra"]
    address = f"127.0.0.1:{faults.port}"
    assert messages[0] == f"connected to {address}"
    assert messages[1] == f"{address}: the server closed the connection"
    assert messages[2].startswith(f"resending 1 request(s) to {address} in ")
    assert messages[3] == f"connected to {address}"
