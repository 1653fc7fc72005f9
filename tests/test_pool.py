"""ConnectionPool: construction and limits, the fork check, giving back, handing
out (with reconnect-once), shutdown, a real fork, and many tasks sharing a pool."""

from __future__ import annotations

import asyncio
import errno
import os
import random
import socket
import threading
import traceback
import warnings

import pytest

from nivra.asyncio import connection as module
from nivra.asyncio.connection import Connection, ConnectionPool
from support import allocation_growth, is_coroutine_function, run, wait_until

INT32_MAX = 2**31 - 1


def pool_for(server, **kwargs):
    return ConnectionPool(host=server.host, port=server.port, **kwargs)


class Fake(Connection):
    """A connection whose connect, in_use and disconnect log their calls and
    follow a script: each call takes the next outcome of its method (a value
    to return, an exception to raise, or HANG); an empty script means success
    (in_use: not busy)."""

    HANG = object()

    def __init__(self, *, connect=(), in_use=(), disconnect=(), log=None, **kwargs):
        super().__init__(**kwargs)
        self.script = {"connect": list(connect), "in_use": list(in_use), "disconnect": list(disconnect)}
        self.calls = [] if log is None else log

    async def _step(self, name):
        self.calls.append(name)
        outcome = self.script[name].pop(0) if self.script[name] else (False if name == "in_use" else None)
        if outcome is Fake.HANG:
            await asyncio.Event().wait()
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    async def connect(self):
        return await self._step("connect")

    async def in_use(self):
        return await self._step("in_use")

    async def disconnect(self):
        return await self._step("disconnect")


def with_idle(*connections, **kwargs):
    """A pool whose idle stack holds the given connections (last handed out first)."""
    pool = ConnectionPool(**kwargs)
    pool.available_connections.extend(connections)
    return pool


# ---- the class as built ---------------------------------------------------------------------

FUNCTIONS = [
    ("__init__", False, {"return": None}),
    ("__repr__", False, {"return": "unicode"}),
    ("reset", False, {"return": None}),
    ("checkpid", False, {"return": None}),
    ("owns_connection", False, {"connection": Connection, "return": bool}),
    ("make_connection", False, {"return": Connection}),
    ("release", True, {"connection": Connection, "return": None}),
    ("get_connection", True, {"return": Connection}),
    ("disconnect", True, {"return": None}),
]


def test_class_functions_in_order_with_their_annotations():
    assert ConnectionPool.__bases__ == (object,) and ConnectionPool.__doc__ is None
    assert ConnectionPool.__module__ == "nivra.asyncio.connection"
    assert [n for n in vars(ConnectionPool) if not n.startswith("__") or n in ("__init__", "__repr__")] == [
        name for name, *_ in FUNCTIONS
    ]
    for name, is_coroutine, expected in FUNCTIONS:
        function = vars(ConnectionPool)[name]
        assert function.__qualname__ == f"ConnectionPool.{name}"
        assert function.__annotations__ == expected
        assert is_coroutine_function(function) is is_coroutine
        assert function.__defaults__ == ((0,) if name == "__init__" else None)


@pytest.mark.parametrize("name, args", [("release", (Connection(),)), ("get_connection", ()), ("disconnect", ())])
def test_coroutine_methods_run_nothing_until_awaited(name, args):
    pool = ConnectionPool()
    pool.checkpid = None  # a call of it would fail
    coroutine = getattr(pool, name)(*args)
    assert asyncio.iscoroutine(coroutine)
    assert (coroutine.__name__, coroutine.__qualname__) == (name, f"ConnectionPool.{name}")
    coroutine.close()


# ---- construction -------------------------------------------------------------------------------


class IntLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, INT32_MAX),
        ((0,), {}, INT32_MAX),
        ((-3,), {}, INT32_MAX),
        ((-(2**31),), {}, INT32_MAX),
        ((1,), {}, 1),
        ((INT32_MAX,), {}, INT32_MAX),
        ((True,), {}, 1),
        ((IntLike(),), {}, 7),
    ],
)
def test_max_connections_conversion(args, kwargs, expected):
    pool = ConnectionPool(*args, **kwargs)
    assert type(pool.max_connections) is int and pool.max_connections == expected
    assert pool.connection_kwargs == {}


@pytest.mark.parametrize(
    "value, error, text",
    [
        (None, TypeError, "an integer is required"),
        ("5", TypeError, "an integer is required"),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
    ],
)
def test_max_connections_refused_before_anything_is_set(value, error, text):
    pool = ConnectionPool.__new__(ConnectionPool)
    with pytest.raises(error) as info:
        pool.__init__(value, host="h")
    if text is not None:
        assert info.value.args == (text,)
    assert vars(pool) == {}


def test_a_fresh_pool():
    kwargs = {"host": "127.0.0.1", "port": 1}
    pool = ConnectionPool(3, **kwargs)
    assert list(vars(pool)) == [
        "pid",
        "max_connections",
        "connection_kwargs",
        "fork_lock",
        "created_connections",
        "available_connections",
        "in_use_connections",
        "lock",
    ]
    assert pool.pid == os.getpid() and pool.max_connections == 3
    assert pool.connection_kwargs == kwargs and pool.connection_kwargs is not kwargs
    assert pool.created_connections == 0
    assert pool.available_connections == [] and pool.in_use_connections == set()
    assert type(pool.in_use_connections) is set and type(pool.available_connections) is list
    assert isinstance(pool.lock, asyncio.Lock) and not pool.lock.locked()
    assert isinstance(pool.fork_lock, type(threading.Lock())) and not pool.fork_lock.locked()


def test_arguments_are_checked_at_the_call():
    with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
        ConnectionPool(1, 2)
    with pytest.raises(TypeError, match="multiple values"):
        ConnectionPool(1, max_connections=2)
    with pytest.raises(TypeError):
        ConnectionPool().owns_connection()
    with pytest.raises(TypeError, match="unexpected keyword"):
        ConnectionPool().release(connection=Connection(), extra=1)


def test_init_calls_reset_through_the_instance():
    class Counting(ConnectionPool):
        resets = 0

        def reset(self):
            type(self).resets += 1
            super().reset()

    Counting()
    assert Counting.resets == 1


class SubPool(ConnectionPool):
    pass


class SubConnection(Connection):
    pass


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: ConnectionPool(), "ConnectionPool<Connection(host=localhost,port=7036)>"),
        (lambda: ConnectionPool(5, host="db", port=1), "ConnectionPool<Connection(host=db,port=1)>"),
        (lambda: ConnectionPool(host=None), "ConnectionPool<Connection(host=None,port=7036)>"),
        (lambda: SubPool(), "SubPool<Connection(host=localhost,port=7036)>"),
    ],
)
def test_text_form(make, text):
    pool = make()
    assert repr(pool) == text
    assert pool.created_connections == 0


def test_text_form_and_connections_use_the_module_connection_class(monkeypatch):
    monkeypatch.setattr(module, "Connection", SubConnection)
    pool = ConnectionPool()
    assert repr(pool) == "ConnectionPool<SubConnection(host=localhost,port=7036)>"
    assert type(pool.make_connection()) is SubConnection


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (None, TypeError, "argument after ** must be a mapping, not NoneType"),
        ({"bogus": 1}, TypeError, None),
        ({"port": "x"}, TypeError, "an integer is required"),
        ([("host", 1)], TypeError, "Argument 'host' has incorrect type (expected str, got int)"),
        ([1], TypeError, None),  # not convertible with dict
    ],
)
def test_connection_kwargs_that_connection_refuses(kwargs, error, text):
    pool = ConnectionPool()  # the keywords are not examined here
    pool.connection_kwargs = kwargs
    with pytest.raises(error) as info:
        repr(pool)
    assert pool.created_connections == 0
    with pytest.raises(error) as info:
        pool.make_connection()
    if text is not None:
        assert info.value.args == (text,)
    assert pool.created_connections == 1  # counted before it was made


def test_an_unknown_keyword_surfaces_only_when_a_connection_is_made():
    pool = ConnectionPool(bogus=1)
    assert pool.connection_kwargs == {"bogus": 1}
    with pytest.raises(TypeError, match="bogus"):
        pool.make_connection()
    assert pool.created_connections == 1


def test_make_connection_counts_up_to_the_limit():
    pool = ConnectionPool(1, host="db", port=9)
    first = pool.make_connection()
    assert type(first) is Connection and not first.is_connected()
    assert (first.host, first.port) == ("db", 9)
    assert pool.created_connections == 1
    assert pool.available_connections == [] and pool.in_use_connections == set()
    with pytest.raises(ConnectionError) as info:
        pool.make_connection()
    assert type(info.value) is ConnectionError and info.value.args == ("Too many connections",)
    assert pool.created_connections == 1


def test_connections_are_made_from_the_stored_keywords_each_time():
    pool = ConnectionPool(port=1)
    pool.connection_kwargs["port"] = 2
    assert pool.make_connection().port == 2
    a, b = pool.make_connection(), pool.make_connection()
    assert a.socket_keepalive_options is not b.socket_keepalive_options


# ---- reset, checkpid, owns_connection -----------------------------------------------------


def state_of(pool):
    return (pool.created_connections, pool.available_connections, pool.in_use_connections, pool.lock)


def test_reset_forgets_without_closing():
    pool = ConnectionPool(4, port=1)
    connection = Fake()
    pool.available_connections.append(connection)
    pool.created_connections = 3
    old = state_of(pool)
    kept = (pool.pid, pool.max_connections, pool.connection_kwargs, pool.fork_lock)
    assert pool.reset() is None
    assert state_of(pool) == (0, [], set(), pool.lock)
    assert all(new is not before for new, before in zip(state_of(pool)[1:], old[1:]))
    assert (pool.pid, pool.max_connections, pool.connection_kwargs, pool.fork_lock) == kept
    assert connection.calls == []


def test_checkpid_with_the_same_pid_takes_no_lock():
    pool = ConnectionPool()
    state = state_of(pool)
    with pool.fork_lock:  # a wait for it would end in ChildDeadLockError
        assert pool.checkpid() is None
    assert state_of(pool) == state


def test_checkpid_after_a_pid_change_starts_afresh_once():
    pool = ConnectionPool()
    pool.available_connections.append(Connection())
    pool.created_connections = 1
    pool.pid = -1
    old = state_of(pool)
    assert pool.checkpid() is None
    assert pool.pid == os.getpid() and not pool.fork_lock.locked()
    assert state_of(pool)[:3] == (0, [], set())
    assert all(new is not before for new, before in zip(state_of(pool)[1:], old[1:]))
    fresh = state_of(pool)
    pool.checkpid()
    assert all(now is then for now, then in zip(state_of(pool), fresh))


def test_checkpid_releases_fork_lock_when_reset_fails():
    class Broken(ConnectionPool):
        def reset(self):
            if hasattr(self, "lock"):
                raise KeyError("reset")
            super().reset()

    pool = Broken()
    pool.pid = -1
    with pytest.raises(KeyError):
        pool.checkpid()
    assert pool.pid == -1 and not pool.fork_lock.locked()


def test_checkpid_gives_up_on_a_fork_lock_held_elsewhere():
    pool = ConnectionPool()
    pool.pid = -1
    state = state_of(pool)
    held, done = threading.Event(), threading.Event()

    def holder():
        with pool.fork_lock:
            held.set()
            done.wait(30)

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        held.wait(30)
        with pytest.raises(Exception) as info:  # after the 5-second wait
            pool.checkpid()
    finally:
        done.set()
        thread.join(30)
    assert type(info.value) is Exception and info.value.args == ("ChildDeadLockError",)
    assert pool.pid == -1 and state_of(pool) == state


class Eq:
    """A pid whose comparison answers with a text."""

    def __eq__(self, other):
        return "same"


class WithPid:
    def __init__(self, pid):
        self.pid = pid


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: Connection(), True),
        (lambda: WithPid(-1), False),
        (lambda: WithPid(Eq()), "same"),  # the comparison's result, unconverted
    ],
)
def test_owns_connection(make, expected):
    assert ConnectionPool().owns_connection(make()) == expected


def test_owns_connection_needs_a_pid():
    with pytest.raises(AttributeError):
        ConnectionPool().owns_connection(object())


@pytest.mark.parametrize("name", ["release", "get_connection", "disconnect"])
def test_each_coroutine_checks_the_pid_before_taking_the_lock(name):
    class Stale(ConnectionPool):
        def checkpid(self):
            raise Exception("ChildDeadLockError")

    async def main():
        pool = Stale()
        idle = Fake()
        pool.available_connections.append(idle)
        state = state_of(pool)
        with pytest.raises(Exception, match="ChildDeadLockError"):
            await getattr(pool, name)(*([idle] if name == "release" else []))
        assert state_of(pool) == state and idle.calls == []

    run(main())


@pytest.mark.parametrize("name", ["release", "get_connection", "disconnect"])
def test_cancelled_while_waiting_for_the_lock_changes_nothing(name):
    async def main():
        pool = ConnectionPool()
        idle = Fake()
        pool.available_connections.append(idle)
        await pool.lock.acquire()
        task = asyncio.create_task(getattr(pool, name)(*([idle] if name == "release" else [])))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert pool.available_connections == [idle] and pool.in_use_connections == set()
        pool.lock.release()
        assert not pool.lock.locked()
        await pool.disconnect()  # the lock still works

    run(main())


class RecordingLock:
    """An async context manager that logs how it is entered and left."""

    def __init__(self, log):
        self.log = log

    async def __aenter__(self):
        self.log.append("enter")
        return self

    async def __aexit__(self, *exc_info):
        self.log.append(exc_info if exc_info[0] is None else (exc_info[0], exc_info[1].args))
        return None


def test_the_lock_is_entered_as_an_async_context_manager():
    async def main():
        log = []
        pool = ConnectionPool(1)
        pool.created_connections = 1
        pool.lock = RecordingLock(log)
        with pytest.raises(ConnectionError, match="Too many connections"):
            await pool.get_connection()
        await pool.release(Fake())
        await pool.disconnect()
        return log

    none = (None, None, None)
    assert run(main()) == ["enter", (ConnectionError, ("Too many connections",)), "enter", none, "enter", none]


# ---- release ------------------------------------------------------------------------------


def test_release_puts_owned_connections_back_last_in_first_out(server):
    async def main():
        pool = pool_for(server)
        a = await pool.get_connection()
        b = await pool.get_connection()
        assert pool.in_use_connections == {a, b}
        await pool.release(a)
        await pool.release(b)
        assert pool.available_connections == [a, b] and pool.in_use_connections == set()
        assert pool.created_connections == 2 and a.is_connected() and b.is_connected()
        order = [await pool.get_connection(), await pool.get_connection()]
        assert order == [b, a] and pool.created_connections == 2
        await pool.disconnect()

    run(main())


def test_release_of_a_connection_it_did_not_hand_out_stacks_and_counts_nothing():
    async def main():
        pool = ConnectionPool()
        connection = pool.make_connection()
        await pool.release(connection)
        assert pool.available_connections == [] and pool.created_connections == 1
        # A foreign one is still closed, and not counted out either.
        foreign = Fake()
        foreign.pid = -1
        await pool.release(foreign)
        assert foreign.calls == ["disconnect"] and pool.created_connections == 1

    run(main())


def test_release_of_a_foreign_connection_counts_it_out_and_closes_it_under_the_lock():
    async def main():
        pool = ConnectionPool()
        foreign = Fake()
        foreign.pid = -1
        locked = []
        foreign.disconnect = lambda: _note_lock(pool, locked)
        pool.in_use_connections.add(foreign)
        await pool.release(foreign)
        assert locked == [True]
        assert pool.created_connections == -1
        assert pool.available_connections == [] and pool.in_use_connections == set()
        assert not pool.lock.locked()

    run(main())


async def _note_lock(pool, log):
    log.append(pool.lock.locked())


def test_release_leaves_the_lock_it_entered_even_if_reset_meanwhile():
    async def main():
        pool = ConnectionPool()
        entered = pool.lock
        foreign = Fake()
        foreign.pid = -1

        async def resetting_disconnect():
            pool.reset()

        foreign.disconnect = resetting_disconnect
        await pool.release(foreign)
        assert pool.lock is not entered
        assert not entered.locked() and not pool.lock.locked()

    run(main())


@pytest.mark.parametrize("failure", ["no pid", "disconnect fails"])
def test_release_failures_leave_the_lock_free(failure):
    async def main():
        pool = ConnectionPool()
        if failure == "no pid":
            thing, error = object(), AttributeError
        else:
            thing, error = Fake(disconnect=[OSError("close")]), OSError
            thing.pid = -1
        pool.in_use_connections.add(thing)
        with pytest.raises(error):
            await pool.release(thing)
        assert not pool.lock.locked()
        assert pool.in_use_connections == set() and pool.available_connections == []

    run(main())


# ---- get_connection -------------------------------------------------------------------------


def test_a_fresh_pool_hands_out_an_open_probed_connection(server):
    async def main():
        pool = pool_for(server)
        connection = await pool.get_connection()
        assert type(connection) is Connection and connection.is_connected()
        assert pool.created_connections == 1
        assert pool.in_use_connections == {connection} and pool.available_connections == []
        await connection.send_command("echo", ("x",))
        assert await connection.read_response() == [b"ok", b"x"]
        await pool.release(connection)
        await pool.disconnect()

    run(main())


def test_at_the_limit_the_hand_out_fails_at_once():
    async def main():
        pool = ConnectionPool(1)
        held = Fake()
        pool.in_use_connections.add(held)
        pool.created_connections = 1
        with pytest.raises(ConnectionError) as info:
            await pool.get_connection()
        assert info.value.args == ("Too many connections",)
        assert not pool.lock.locked() and pool.in_use_connections == {held}
        await pool.release(held)
        assert pool.available_connections == [held]
        assert await pool.get_connection() is held

    run(main())


def error_args(error):
    return None if error is None else (type(error), error.args)


HAND_OUT_CASES = {
    # name: (script, calls, raised, its __context__)
    "ready": ({}, ["connect", "in_use"], None, None),
    "busy once": ({"in_use": [True, False]}, ["connect", "in_use", "disconnect", "connect", "in_use"], None, None),
    "probe says the server closed": (
        {"in_use": [ConnectionError("Server closed"), False]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        None,
        None,
    ),
    "probe raises a ConnectionError subclass": (
        {"in_use": [ConnectionResetError("reset"), False]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        None,
        None,
    ),
    # The probe never waits: an OSError from it is the stream's own, stored
    # while the connection was idle (a keepalive's ETIMEDOUT, an ICMP error).
    "probe finds the stream timed out while idle": (
        {"in_use": [TimeoutError(errno.ETIMEDOUT, "Connection timed out"), False]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        None,
        None,
    ),
    "probe finds another stream error": (
        {"in_use": [OSError(errno.EHOSTUNREACH, "No route to host"), False]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        None,
        None,
    ),
    "busy always": (
        {"in_use": [True, True]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        (ConnectionError, ("Connection not ready",)),
        (ConnectionError, ("Connection in use",)),
    ),
    "first connect fails": ({"connect": [OSError("refused")]}, ["connect"], (OSError, ("refused",)), None),
    "probe raises another error": (
        {"in_use": [ValueError("odd")]},
        ["connect", "in_use"],
        (ValueError, ("odd",)),
        None,
    ),
    "reconnect: disconnect fails": (
        {"in_use": [True], "disconnect": [RuntimeError("close")]},
        ["connect", "in_use", "disconnect"],
        (RuntimeError, ("close",)),
        (ConnectionError, ("Connection in use",)),
    ),
    "reconnect: connect fails": (
        {"in_use": [ConnectionError("Server closed")], "connect": [None, OSError("again")]},
        ["connect", "in_use", "disconnect", "connect"],
        (OSError, ("again",)),
        (ConnectionError, ("Server closed",)),
    ),
    "reconnect: the new stream times out too": (
        {"in_use": [TimeoutError(errno.ETIMEDOUT, "idle"), TimeoutError(errno.ETIMEDOUT, "new")]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        (TimeoutError, (errno.ETIMEDOUT, "new")),
        (TimeoutError, (errno.ETIMEDOUT, "idle")),
    ),
    "reconnect: probe fails again": (
        {"in_use": [True, ConnectionError("Server closed")]},
        ["connect", "in_use", "disconnect", "connect", "in_use"],
        (ConnectionError, ("Server closed",)),
        (ConnectionError, ("Connection in use",)),
    ),
}


@pytest.mark.parametrize("script, calls, raised, context", HAND_OUT_CASES.values(), ids=HAND_OUT_CASES)
def test_hand_out_probes_and_reconnects_once(script, calls, raised, context):
    async def main():
        connection = Fake(**script)
        pool = with_idle(connection)
        try:
            got = await pool.get_connection()
        except Exception as error:  # noqa: BLE001 - compared below
            assert error_args(error) == raised
            assert error_args(error.__context__) == context
            # given back before the error reached the caller
            assert pool.available_connections == [connection] and pool.in_use_connections == set()
        else:
            assert raised is None
            assert got is connection and pool.in_use_connections == {connection}
        assert connection.calls == calls
        assert not pool.lock.locked()

    run(main())


class BusyFor(Connection):
    """A real connection whose probe says busy for its first `busy` calls."""

    busy = 0

    async def in_use(self):
        if self.busy:
            self.busy -= 1
            return True
        return await super().in_use()


@pytest.mark.parametrize("busy, ready", [(1, True), (2, False)], ids=["busy once", "busy always"])
def test_reconnect_once_opens_a_new_stream_on_the_real_server(server, monkeypatch, busy, ready):
    monkeypatch.setattr(module, "Connection", BusyFor)

    async def main():
        pool = pool_for(server)
        connection = await pool.get_connection()
        old_writer = connection.writer
        await pool.release(connection)
        connection.busy = busy
        if ready:
            assert await pool.get_connection() is connection
            await connection.send_command("echo", ("fresh",))
            assert await connection.read_response() == [b"ok", b"fresh"]
        else:
            with pytest.raises(ConnectionError, match="Connection not ready"):
                await pool.get_connection()
            assert pool.available_connections == [connection]
        assert connection.writer is not old_writer and old_writer.is_closing()
        await pool.disconnect()

    run(main())


def test_a_failing_give_back_reaches_the_caller_over_the_first_error():
    class Stuck(ConnectionPool):
        async def release(self, connection):
            raise RuntimeError("release")

    async def main():
        connection = Fake(connect=[OSError("refused")])
        pool = Stuck()
        pool.available_connections.append(connection)
        with pytest.raises(RuntimeError) as info:
            await pool.get_connection()
        assert error_args(info.value.__context__) == (OSError, ("refused",))
        assert pool.in_use_connections == {connection}

    run(main())


def test_a_cancelled_first_connect_gives_the_connection_back_closed(monkeypatch):
    monkeypatch.setattr(module, "Connection", Fake)

    async def main():
        log = []
        pool = ConnectionPool(connect=[Fake.HANG], log=log)
        task = asyncio.create_task(pool.get_connection())
        while log != ["connect"]:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Given back at once, closed: the next hand-out opens it.
        (connection,) = pool.available_connections
        assert type(connection) is Fake and pool.created_connections == 1
        assert pool.in_use_connections == set() and not pool.lock.locked()
        assert log == ["connect", "disconnect"]

    run(main())


@pytest.mark.parametrize(
    "script, at",
    [
        ({"connect": [Fake.HANG]}, ["connect"]),
        ({"in_use": [True], "disconnect": [Fake.HANG]}, ["connect", "in_use", "disconnect"]),
        ({"in_use": [True], "connect": [None, Fake.HANG]}, ["connect", "in_use", "disconnect", "connect"]),
        (
            {"in_use": [ConnectionError("Server closed"), Fake.HANG]},
            ["connect", "in_use", "disconnect", "connect", "in_use"],
        ),
    ],
    ids=["first connect", "reconnect: disconnect", "reconnect: connect", "reconnect: probe"],
)
def test_a_hand_out_cancelled_at_any_await_gives_the_connection_back_closed(monkeypatch, script, at):
    monkeypatch.setattr(module, "Connection", lambda **kwargs: Fake(log=log, **script))
    log = []

    async def main():
        pool = ConnectionPool(max_connections=1)
        task = asyncio.create_task(pool.get_connection())
        while log != at:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Back on the idle stack at once, with a close that did not wait.
        assert log == [*at, "disconnect"]
        assert pool.in_use_connections == set() and len(pool.available_connections) == 1
        assert pool.created_connections == 1 and not pool.lock.locked()
        # The one connection the pool may make is handed out again.
        assert await pool.get_connection() is pool.in_use_connections.copy().pop()

    run(main())


def test_a_refused_connection_reaches_the_caller_and_is_given_back():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # nothing listens here once closed

    async def main():
        pool = ConnectionPool(host="127.0.0.1", port=port)
        with pytest.raises(ConnectionRefusedError):
            await pool.get_connection()
        assert len(pool.available_connections) == 1 and pool.in_use_connections == set()
        assert pool.created_connections == 1
        assert not pool.available_connections[0].is_connected()

    run(main())


async def restart_on(start_server, port):
    """A new server on the port just freed (retried while the port is still held)."""
    for _ in range(50):
        try:
            return start_server(port=port)
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            await asyncio.sleep(0.1)
    pytest.skip(f"port {port} was taken by another process meanwhile")


def test_idle_connections_reconnect_after_a_server_restart(start_server):
    server = start_server()

    async def main():
        pool = pool_for(server)
        connection = await pool.get_connection()
        await connection.send_command("ping", ())
        assert await connection.read_response() == [b"ok"]  # the server knows this client now
        await pool.release(connection)
        start_server.stop(server)
        restarted = await restart_on(start_server, server.port)
        reader = connection.reader
        await wait_until(lambda: reader.at_eof() or reader.exception() is not None)  # saw the close
        again = await pool.get_connection()
        assert again is connection and pool.created_connections == 1
        await again.send_command("echo", ("after restart",))
        assert await again.read_response() == [b"ok", b"after restart"]
        await pool.release(again)
        await pool.disconnect()
        return restarted

    run(main())


def test_an_abandoned_reply_is_never_handed_to_the_next_caller(server):
    async def main():
        pool = pool_for(server, max_connections=1)
        first = await pool.get_connection()
        await first.send_command("echo", ("not yours",))
        await pool.release(first)  # its reply is still owed
        second = await pool.get_connection()
        assert second is first
        await second.send_command("echo", ("yours",))
        reply = await second.read_response()
        await pool.release(second)
        await pool.disconnect()
        return reply

    assert run(main()) == [b"ok", b"yours"]


# ---- disconnect --------------------------------------------------------------------------------


def test_shutdown_of_an_empty_pool():
    assert run(ConnectionPool().disconnect()) is None


def test_shutdown_closes_idle_and_handed_out_connections_and_keeps_them(server):
    async def main():
        pool = pool_for(server)
        a, b, c = [await pool.get_connection() for _ in range(3)]
        await pool.release(a)
        await pool.release(b)
        assert await pool.disconnect() is None
        assert not any(x.is_connected() for x in (a, b, c))
        assert pool.available_connections == [a, b] and pool.in_use_connections == {c}
        assert pool.created_connections == 3
        # the holder gives it back; the hand-out reopens without making a new one
        await pool.release(c)
        again = await pool.get_connection()
        assert again is c and again.is_connected() and pool.created_connections == 3
        await again.send_command("echo", ("reopened",))
        assert await again.read_response() == [b"ok", b"reopened"]
        await pool.release(again)
        await pool.disconnect()

    run(main())


SHUTDOWN_CASES = {
    # name: (idle outcomes, handed-out outcomes, raised)
    "all clean": ([None, None], [None], None),
    "first failure among idle ones wins": ([None, KeyError("idle")], [ValueError("in use")], (KeyError, ("idle",))),
    "a handed-out failure": ([None], [ValueError("in use")], (ValueError, ("in use",))),
    "a cancelled close is passed over": ([asyncio.CancelledError()], [None], None),
}


@pytest.mark.parametrize("idle, in_use, raised", SHUTDOWN_CASES.values(), ids=SHUTDOWN_CASES)
def test_shutdown_runs_every_close_and_reports_the_first_failure(idle, in_use, raised):
    async def main():
        log = []
        idle_connections = [Fake(disconnect=[outcome], log=log) for outcome in idle]
        held = [Fake(disconnect=[outcome], log=log) for outcome in in_use]
        pool = with_idle(*idle_connections)
        pool.in_use_connections.update(held)
        try:
            await pool.disconnect()
        except Exception as error:  # noqa: BLE001 - compared below
            assert error_args(error) == raised
        else:
            assert raised is None
        assert log == ["disconnect"] * (len(idle) + len(in_use))
        assert not pool.lock.locked()
        assert pool.available_connections == idle_connections and pool.in_use_connections == set(held)

    run(main())


def test_shutdown_closes_concurrently_while_holding_the_lock():
    async def main():
        pool = ConnectionPool()
        started = []
        everyone_in = asyncio.Event()

        class Rendezvous(Fake):
            async def disconnect(self):
                started.append(pool.lock.locked())
                if len(started) == 3:
                    everyone_in.set()
                # one-by-one closes would never get here for the first one
                await asyncio.wait_for(everyone_in.wait(), 10)

        pool.available_connections.extend([Rendezvous(), Rendezvous()])
        pool.in_use_connections.add(Rendezvous())
        await pool.disconnect()
        return started

    assert run(main()) == [True, True, True]


# ---- a real fork ---------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_starts_afresh_and_leaves_the_parent_working(server):
    loop = asyncio.new_event_loop()
    pool = pool_for(server)

    async def prepare():
        handed_out = await pool.get_connection()
        idle = await pool.get_connection()
        await pool.release(idle)
        return handed_out, idle

    async def in_child(handed_out, idle):
        # The first method called here sees the new process id: the pool starts
        # afresh and the parent's connection counts as foreign.
        await pool.release(handed_out)
        assert pool.pid == os.getpid()
        # Not handed out by the child's pool: closed (parked), not counted out.
        assert pool.created_connections == 0 and pool.available_connections == []
        assert not handed_out.is_connected()
        own = await pool.get_connection()
        assert own is not idle and own is not handed_out and pool.created_connections == 1
        await own.send_command("echo", ("child",))
        assert await own.read_response() == [b"ok", b"child"]
        await pool.release(own)
        assert pool.available_connections == [own]
        await pool.disconnect()

    async def in_parent(handed_out, idle):
        again = await pool.get_connection()
        assert again is idle
        replies = []
        for connection in (again, handed_out):
            await connection.send_command("echo", ("parent",))
            replies.append(await connection.read_response())
        await pool.release(again)
        await pool.release(handed_out)
        assert pool.created_connections == 2 and pool.pid == os.getpid()
        await pool.disconnect()
        return replies

    try:
        handed_out, idle = loop.run_until_complete(prepare())
        read_end, write_end = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads (3.12+)
            pid = os.fork()
        if pid == 0:  # the child: never returns into the test runner
            status = 1
            try:
                os.close(read_end)
                asyncio.run(asyncio.wait_for(in_child(handed_out, idle), 20))
                status = 0
            except BaseException:  # noqa: BLE001 - reported to the parent
                os.write(write_end, traceback.format_exc().encode())
            finally:
                os._exit(status)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as report:
            child_report = report.read().decode()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, child_report
        replies = loop.run_until_complete(asyncio.wait_for(in_parent(handed_out, idle), 20))
        assert replies == [[b"ok", b"parent"]] * 2
    finally:
        loop.close()


# ---- many tasks sharing a small pool -----------------------------------------------------------


def test_many_tasks_sharing_a_small_pool_each_get_their_own_replies(server):
    size, tasks, rounds = 3, 40, 15

    async def worker(pool, slots, number, rng, mismatches):
        for round_ in range(rounds):
            async with slots:
                connection = await pool.get_connection()
                try:
                    tag = f"{number}:{round_}"
                    await connection.send_command("echo", (tag,))
                    if rng.random() < 0.2:
                        continue  # walks away: its reply is still on the way
                    await connection.send_command("set", (tag, tag))
                    await connection.send_command("get", (tag,))
                    replies = [await connection.read_response() for _ in range(3)]
                    if replies != [[b"ok", tag.encode()], [b"ok"], [b"ok", tag.encode()]]:
                        mismatches.append((tag, replies))
                finally:
                    await pool.release(connection)
            await asyncio.sleep(0)

    async def main():
        pool = pool_for(server, max_connections=size)
        slots = asyncio.Semaphore(size)
        mismatches = []
        rng = random.Random(7)
        await asyncio.gather(*(worker(pool, slots, n, random.Random(rng.random()), mismatches) for n in range(tasks)))
        assert pool.in_use_connections == set()
        assert pool.created_connections == len(pool.available_connections) <= size
        await pool.disconnect()
        return mismatches

    assert run(main(), timeout=60) == []


# ---- allocations ---------------------------------------------------------------------------------


def test_no_allocation_growth_over_hand_out_and_give_back(server):
    async def cycles(pool, n):
        for _ in range(n):
            await pool.release(await pool.get_connection())

    async def main():
        pool = pool_for(server)
        grown = await allocation_growth(lambda n: cycles(pool, n), 500, 5000)
        await pool.disconnect()
        return grown

    # Not even one block per ten cycles.
    assert run(main()) < 300
