"""Client waits and resends at their bounds: a password check that gets no
answer, requests waiting for their turn behind a stalled server, a full
backlog, and resends that would change an answer. Run on asyncio and on
uvloop (the ``run`` fixture)."""

from __future__ import annotations

import asyncio
import inspect
import math

import pytest

import nivra
from faults import KEY_VALUE as VALUE
from nivra import Client, ShardedClient
from support import wait_until


def silent(peer, server):
    """A server that reads requests and never answers."""
    while peer.read_request() is not None:
        server.requests.append(True)


def test_every_wait_has_a_finite_bound_by_default():
    defaults = inspect.signature(Client).parameters
    for name in ("connect_timeout", "command_timeout", "close_timeout"):
        assert math.isfinite(defaults[name].default), name
    assert defaults["command_timeout"].default == 30.0


# ---- the password check is part of the connect ------------------------------------------------


def test_unanswered_password_check_fails_the_callers_within_connect_timeout(scripted, run):
    server = scripted(silent)

    async def main():
        async with Client(
            server.host, server.port, password="secret", connect_timeout=0.2, command_timeout=None, retries=3
        ) as client:
            results = await asyncio.gather(client.get("k"), client.incr("n"), return_exceptions=True)
            return results, client.stats()

    results, stats = run(main())
    for error in results:
        assert type(error) is nivra.TimeoutError, results
        assert str(error) == (
            f"cannot connect to {server.host}:{server.port}: no answer to the password "
            f"check within connect_timeout (0.2 s)"
        )
        assert isinstance(error.__cause__, TimeoutError)
    # A failed connect: nothing resent, nothing left open or pending.
    assert stats["retries"] == 0 and stats["pending"] == 0 and stats["connections_open"] == 0
    assert "secret" not in repr(results)


def test_unanswered_password_check_counts_against_a_shard_node(scripted, run):
    server = scripted(silent)
    name = f"{server.host}:{server.port}"

    async def main():
        async with ShardedClient(
            [name], password="secret", connect_timeout=0.1, failure_threshold=2, health_backoff=60.0
        ) as sharded:
            for _ in range(2):
                with pytest.raises(nivra.TimeoutError, match="password check"):
                    await sharded.get("k")
            return sharded.stats()[name]

    stats = run(main())
    assert stats["healthy"] is False and stats["consecutive_failures"] == 2


def test_close_during_the_password_check_leaves_nothing_open(scripted, run):
    server = scripted(silent)

    async def main():
        client = Client(server.host, server.port, password="secret", connect_timeout=None, command_timeout=None)
        waiting = client.get("k")
        await wait_until(lambda: server.requests)  # the password check (and the get) reached the server
        closing = asyncio.ensure_future(client.close())
        await asyncio.sleep(0)
        closing.cancel()  # cut short too: the shutdown is one synchronous step
        await asyncio.gather(closing, return_exceptions=True)
        with pytest.raises(nivra.ConnectionError, match="the client was closed"):
            await waiting
        return client.stats()

    stats = run(main())
    assert stats["pending"] == 0 and stats["connections_open"] == 0


# ---- command_timeout runs from the request, backlog included; max_backlog --------------------


def test_stalled_server_fails_every_caller_at_once_and_sends_each_request_once(faults, run):
    faults.inject("stall", times=100)

    async def main():
        async with Client(faults.host, faults.port, max_pending=10, command_timeout=0.5) as client:
            futures = [client.get("key") for _ in range(100)]
            done_with_first: list[int] = []
            futures[0].add_done_callback(lambda _: done_with_first.append(sum(f.done() for f in futures)))
            results = await asyncio.gather(*futures, return_exceptions=True)
            stats = client.stats()
            faults.release()
            return results, done_with_first, stats

    results, done_with_first, stats = run(main())
    assert all(type(r) is nivra.TimeoutError and "command_timeout (0.5 s)" in str(r) for r in results), results
    # The 90 waiting for their turn failed in the same step as the 10 on the
    # wire: none was resent to a new connection to wait another timeout.
    assert done_with_first == [100]
    assert faults.accepted == 1 and len(faults.requests) <= 10
    assert stats["retries"] == 0 and stats["timeouts"] == 1 and stats["pending"] == 0


def test_beyond_max_backlog_new_requests_fail_at_once_unsent(faults, run):
    faults.inject("stall")

    async def main():
        async with Client(faults.host, faults.port, max_pending=2, max_backlog=3) as client:
            accepted = [client.get("key") for _ in range(5)]
            refused = [client.get("key") for _ in range(3)]
            pipe = client.pipeline().get("key")
            refused.append(asyncio.ensure_future(pipe.execute()))
            await asyncio.sleep(0)
            states = [f.done() for f in accepted], [f.done() for f in refused]
            errors = await asyncio.gather(*refused, return_exceptions=True)
            await wait_until(lambda: faults.requests)  # the first reply is stalled
            faults.release()
            return states, errors, await asyncio.gather(*accepted), client.stats()

    (accepted_done, refused_done), errors, values, stats = run(main())
    assert not any(accepted_done) and all(refused_done)
    for error in errors:
        assert type(error) is nivra.BackpressureError and isinstance(error, nivra.NivraError)
        assert "max_backlog" in str(error)
    assert values == [VALUE] * 5
    assert stats["rejected"] == 4 and len(faults.requests) == 5


def test_callers_cancelled_in_the_backlog_free_their_places(faults, run):
    faults.inject("stall")

    async def main():
        async with Client(faults.host, faults.port, max_pending=1, max_backlog=3) as client:
            sent = client.get("key")
            gone = [asyncio.ensure_future(client.get("key")) for _ in range(3)]
            await asyncio.sleep(0)
            for future in gone:
                future.cancel()
            await asyncio.sleep(0)
            waiting_after_cancel = client.stats()["pending"]
            # The cancelled callers' places are free again, over and over:
            # what is left of them refuses no caller.
            for _ in range(20):
                gone = [asyncio.ensure_future(client.get("key")) for _ in range(3)]
                await asyncio.sleep(0)
                for future in gone:
                    future.cancel()
                await asyncio.sleep(0)
            later = [client.get("key") for _ in range(3)]
            await asyncio.sleep(0)
            refused = [f.exception() for f in later if f.done()]
            await wait_until(lambda: faults.requests)
            faults.release()
            return waiting_after_cancel, refused, await asyncio.gather(sent, *later), client.stats()

    waiting_after_cancel, refused, values, stats = run(main())
    assert waiting_after_cancel == 1  # the request on the wire only
    assert refused == [] and values == [VALUE] * 4
    assert stats["rejected"] == 0 and len(faults.requests) == 4


# ---- a retry never changes an answer ----------------------------------------------------------

RESENDS = {
    # command, args, whether it is resent once written, its answer
    "get": ("get", ("key",), True, VALUE),
    "set": ("set", ("key", "new"), True, None),
    "exists": ("exists", ("key",), True, True),
    "multi_get": ("multi_get", (["key", "missing"],), True, [VALUE, None]),
    "delete": ("delete", ("key",), False, None),
    "multi_del": ("multi_del", (["key", "missing"],), False, None),
    "incr": ("incr", ("counter",), False, None),
}


@pytest.mark.parametrize("method, args, resent, answer", list(RESENDS.values()), ids=list(RESENDS))
def test_a_written_request_is_resent_only_when_its_answer_cannot_change(faults, run, method, args, resent, answer):
    # The server runs the command, then closes before replying.
    faults.inject("close", 0)

    async def main():
        async with Client(faults.host, faults.port, retry_backoff=0.01) as client:
            try:
                return await getattr(client, method)(*args), client.stats()
            except nivra.ConnectionError as error:
                return error, client.stats()

    result, stats = run(main())
    sent = [request[0] for request in faults.requests]
    if resent:
        assert result == answer and stats["retries"] == 1 and len(sent) == 2
    else:
        assert type(result) is nivra.ConnectionError and stats["retries"] == 0
        assert len(sent) == 1  # run once, by the server, and reported as lost
    if method in ("delete", "multi_del"):
        assert b"key" not in faults.store


def test_a_delete_never_written_is_resent_when_its_connection_is_lost(faults, run):
    faults.store[b"other"] = b"x"
    faults.inject("close", 0)

    async def main():
        async with Client(faults.host, faults.port, max_pending=1, retry_backoff=0.01) as client:
            written, waiting = client.delete("key"), client.delete("other")
            return await asyncio.gather(written, waiting, return_exceptions=True)

    lost, deleted = run(main())
    assert type(lost) is nivra.ConnectionError
    assert deleted is True and faults.store == {}


@pytest.mark.parametrize("command_timeout", [None, 5.0])
def test_a_lone_request_is_written_at_once_with_or_without_a_deadline(server, run, command_timeout):
    async def main():
        async with Client(server.host, server.port, command_timeout=command_timeout) as client:
            await client.ping()
            before = client.stats()["writes"]
            future = client.echo("now")
            written = client.stats()["writes"] - before  # before the loop turns once more
            return written, await future

    assert run(main()) == (1, b"now")


def test_no_allocation_growth_over_many_requests_with_the_default_deadline(server, run):
    from support import allocation_growth

    async def rounds(client, count):
        for _ in range(count // 20):
            await client.get("k")
            await asyncio.gather(*(client.get("k") for _ in range(19)))

    async def main():
        async with Client(server.host, server.port) as client:
            await client.set("k", "v")
            return await allocation_growth(lambda n: rounds(client, n), 4000, 20000)

    assert run(main()) < 200


def test_a_resend_keeps_the_deadline_of_its_request(faults, run):
    # The reply is lost; the resend is due after at least 0.5 s, when the
    # request's 0.2 s are long over: it fails then, and is not sent again.
    faults.inject("close", 0)

    async def main():
        async with Client(faults.host, faults.port, command_timeout=0.2, retry_backoff=1.0) as client:
            with pytest.raises(nivra.TimeoutError, match=r"command_timeout \(0.2 s\)"):
                await client.get("key")
            return client.stats()

    stats = run(main())
    assert stats["retries"] == 1 and len(faults.requests) == 1
