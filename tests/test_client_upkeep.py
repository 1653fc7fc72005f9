"""Client connections that look after themselves: a client dropped without
close() is collected and its sockets closed; idle connections are closed,
old ones rotated, idle ones checked before use. Run on asyncio and on
uvloop (the ``run`` fixture)."""

from __future__ import annotations

import asyncio
import gc
import threading
import warnings

import pytest

from faults import KEY_VALUE as VALUE
from nivra import Client
from support import wait_until

PASSWORD = "upkeep-secret-password"


def unclosed(caught, server) -> list[str]:
    """The unclosed-client warnings among caught that name server."""
    start = f"unclosed Client <Client {server.host}:{server.port} "
    return [str(w.message) for w in caught if w.category is ResourceWarning and str(w.message).startswith(start)]


# ---- a client dropped without close() ---------------------------------------------------------


@pytest.mark.parametrize("where", ["loop thread", "other thread"])
def test_dropped_clients_are_collected_and_their_sockets_closed_while_the_loop_runs(start_server, run, where):
    server = start_server(password=PASSWORD)

    async def main():
        gc.collect()  # what earlier tests left behind is not counted here
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            clients = [Client(server.host, server.port, password=PASSWORD) for _ in range(50)]
            assert all(await asyncio.gather(*(client.ping() for client in clients)))
            assert server.client_count() == 50
            if where == "loop thread":
                clients.clear()
            else:  # the last reference goes in another thread: closed on the loop's
                dropping = threading.Thread(target=clients.clear)
                dropping.start()
                dropping.join()
            gc.collect()
            await wait_until(lambda: server.client_count() == 0)
        return unclosed(caught, server), [str(w.message) for w in caught]

    ours, every = run(main())
    assert len(ours) == 50
    assert not any(PASSWORD in message for message in every)


def test_a_client_dropped_with_requests_in_flight_answers_them_first(faults, run):
    faults.inject("stall")

    async def main():
        gc.collect()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            future = Client(faults.host, faults.port).get("key")
            await wait_until(lambda: faults.requests)
            gc.collect()
            in_flight = len(unclosed(caught, faults))
            faults.release()
            value = await future
            gc.collect()
        return value, in_flight, unclosed(caught, faults)

    value, in_flight, warned = run(main())
    assert value == VALUE
    assert in_flight == 0 and len(warned) == 1  # collected once answered, not before


# ---- idle_timeout, max_lifetime, health_check_interval ---------------------------------------


def test_idle_connection_is_closed_and_reopened_on_demand(faults, run):
    async def main():
        async with Client(faults.host, faults.port, idle_timeout=0.05) as client:
            assert await client.get("key") == VALUE
            await wait_until(lambda: client.stats()["connections_open"] == 0)
            assert await client.get("key") == VALUE
            return client.stats()

    stats = run(main())
    assert stats["idle_closed"] >= 1 and stats["reconnects"] >= 1 and faults.accepted >= 2
    assert stats["timeouts"] == stats["retries"] == 0


def test_connection_past_max_lifetime_is_replaced_without_failing_a_request(faults, run):
    faults.inject("stall")

    async def main():
        async with Client(faults.host, faults.port, max_lifetime=0.05) as client:
            slow = client.get("key")  # in flight on the first connection when it retires
            await wait_until(lambda: client.stats()["rotated"] >= 1)
            fresh = await asyncio.gather(*(client.get("key") for _ in range(5)))
            during = client.stats()["connections_open"]
            faults.release()
            answered = await slow
            await wait_until(lambda: client.stats()["connections_open"] <= 1)
            return answered, fresh, during, client.stats()

    answered, fresh, during, stats = run(main())
    assert answered == VALUE and fresh == [VALUE] * 5
    assert during == 2  # the retired one still answering, and its replacement
    assert stats["rotated"] >= 1 and stats["timeouts"] == stats["retries"] == 0


def test_idle_connection_is_checked_before_use_and_replaced_when_the_check_fails(faults, run):
    async def main():
        async with Client(
            faults.host, faults.port, health_check_interval=0.05, connect_timeout=0.2, command_timeout=5.0
        ) as client:
            assert await client.ping()
            await asyncio.sleep(0.1)
            faults.inject("stall")  # the next request, the check's ping, gets no answer
            assert await client.get("key") == VALUE  # sent on a new connection
            faults.release()
            await asyncio.sleep(0.1)
            assert await client.get("key") == VALUE  # this check passes
            return client.stats()

    stats = run(main())
    assert stats["idle_checks"] == 2 and stats["idle_check_failures"] == 1
    assert stats["timeouts"] == 0 and faults.accepted == 2
    sent = [request[0] for request in faults.requests]
    # The get waiting for the failed check never reached the silent connection.
    assert sent == [b"ping", b"ping", b"get", b"ping", b"get"]


def test_a_caller_cancelled_while_its_request_waits_for_the_check_is_dropped(faults, run):
    async def main():
        async with Client(faults.host, faults.port, health_check_interval=0.05) as client:
            assert await client.ping()
            await asyncio.sleep(0.1)
            faults.inject("stall")
            waiting = client.get("key")
            await wait_until(lambda: len(faults.requests) == 2)  # the check's ping
            waiting.cancel()
            faults.release()
            assert await client.echo("after") == b"after"
            return client.stats()

    stats = run(main())
    assert stats["pending"] == 0 and stats["idle_check_failures"] == 0
    assert stats["discarded"] == 1  # the cancelled get's reply, read and dropped
