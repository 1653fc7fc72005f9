"""The native coroutine type behaves like an `async def` coroutine.

Each scenario runs against a native body (nivra._testing) and against the
equivalent `async def`, which serves as the reference.
"""

import asyncio
import collections.abc
import gc
import inspect
import io
import sys
import traceback
import types
import warnings
import weakref

import pytest

native = pytest.importorskip(
    "nivra._testing",
    reason="nivra._testing, the suite's native helper, is built for the test "
    "environments of make test, not into wheels",
)

collections.abc.Coroutine.register(native.coroutine_type)


async def py_await_value(awaitable):
    return await awaitable


async def py_guarded(awaitable, log):
    try:
        try:
            return await awaitable
        except Exception:
            log.append("caught")
            raise
    finally:
        log.append("cleanup")


async def py_returns(value):
    return value


async def py_returns_on_exit(awaitable, value):
    try:
        return await awaitable
    except GeneratorExit:
        pass
    return value


class Py:
    await_value = staticmethod(py_await_value)
    guarded = staticmethod(py_guarded)
    returns = staticmethod(py_returns)
    returns_on_exit = staticmethod(py_returns_on_exit)


IMPLS = pytest.mark.parametrize("impl", [native, Py], ids=["native", "async-def"])


@types.coroutine
def suspend(value="tick"):
    """Yields once to whoever drives the coroutine; returns what it was sent."""
    return (yield value)


class Awaitable:
    """An __await__ object that yields once and returns what it was sent."""

    def __await__(self):
        sent = yield "from-await"
        return ("await", sent)


async def later(value):
    await asyncio.sleep(0)
    return value


async def fail_later(error):
    await asyncio.sleep(0)
    raise error


@IMPLS
def test_results_under_asyncio_entry_points(impl):
    async def main():
        direct = await impl.await_value(later(1))
        task = await asyncio.create_task(impl.await_value(later(2)))
        gathered = await asyncio.gather(impl.returns(3), impl.await_value(later(4)))
        waited = await asyncio.wait_for(impl.await_value(later(5)), 10)
        return direct, task, gathered, waited

    assert asyncio.run(main()) == (1, 2, [3, 4], 5)
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(impl.await_value(later(6))) == 6
    finally:
        loop.close()


@IMPLS
def test_identity_as_a_coroutine(impl):
    coroutine = impl.returns(1)
    try:
        assert asyncio.iscoroutine(coroutine)
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert coroutine.__name__ == impl.returns.__name__
        assert coroutine.cr_running is False
        assert coroutine.cr_await is None
    finally:
        coroutine.close()


@IMPLS
@pytest.mark.parametrize("awaitable", [lambda: suspend(), Awaitable], ids=["generator", "dunder-await"])
def test_delegation_passes_values_both_ways(impl, awaitable):
    awaited = awaitable()
    coroutine = impl.await_value(awaited)
    yielded = coroutine.send(None)
    assert yielded in ("tick", "from-await")
    assert coroutine.cr_await is not None
    with pytest.raises(StopIteration) as info:
        coroutine.send("reply")
    assert info.value.value in ("reply", ("await", "reply"))
    assert coroutine.cr_await is None


@IMPLS
def test_errors_reach_the_body_and_the_caller(impl):
    log = []

    async def main():
        with pytest.raises(KeyError):
            await impl.guarded(fail_later(KeyError("k")), log)

    asyncio.run(main())
    assert log == ["caught", "cleanup"]


@IMPLS
def test_cancellation_passes_through_exception_handlers(impl):
    log = []

    async def main():
        task = asyncio.create_task(impl.guarded(asyncio.sleep(10), log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["cleanup"]


@IMPLS
def test_throw_is_forwarded_to_the_awaited_object(impl):
    log = []
    coroutine = impl.guarded(suspend(), log)
    coroutine.send(None)
    with pytest.raises(ValueError, match="boom"):
        coroutine.throw(ValueError("boom"))
    assert log == ["caught", "cleanup"]
    # Done now: sending again is refused; throwing re-raises.
    for again in (lambda: coroutine.send(None), lambda: coroutine.throw(KeyError)):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            again()


@IMPLS
def test_throw_caught_by_a_delegate_resumes_the_body(impl):
    @types.coroutine
    def forgiving():
        try:
            yield "first"
        except ValueError:
            return "recovered"

    coroutine = impl.await_value(forgiving())
    assert coroutine.send(None) == "first"
    with pytest.raises(StopIteration) as info:
        coroutine.throw(ValueError)
    assert info.value.value == "recovered"


@IMPLS
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1,), TypeError, "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError("x"), 1), TypeError, "instance exception may not have a separate value"),
        ((ValueError, None, 1), TypeError, "throw() third argument must be a traceback object"),
    ],
)
def test_throw_argument_errors(impl, args, error, message):
    coroutine = impl.await_value(suspend())
    coroutine.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
            coroutine.throw(*args)
    coroutine.close()


@IMPLS
@pytest.mark.parametrize(
    "args, expected",
    [
        ((ValueError,), ValueError()),
        ((ValueError, None), ValueError()),
        ((ValueError, "x"), ValueError("x")),
        ((ValueError, ("a", 1)), ValueError("a", 1)),
        ((LookupError, KeyError("k")), KeyError("k")),
        ((KeyError("k"),), KeyError("k")),
    ],
)
def test_throw_raises_the_exception_the_interpreter_makes_of_its_arguments(impl, args, expected):
    coroutine = impl.await_value(suspend())
    coroutine.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(BaseException) as info:
            coroutine.throw(*args)
    assert type(info.value) is type(expected) and info.value.args == expected.args


class BareAwaitable:
    """An __await__ iterator with neither throw nor close."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"


@IMPLS
def test_throw_and_close_reach_the_body_past_an_iterator_without_them(impl):
    log = []
    coroutine = impl.guarded(BareAwaitable(), log)
    assert coroutine.send(None) == "waiting"
    with pytest.raises(KeyError):
        coroutine.throw(KeyError("k"))
    assert log == ["caught", "cleanup"]

    log.clear()
    coroutine = impl.guarded(BareAwaitable(), log)
    coroutine.send(None)
    assert coroutine.close() is None
    assert log == ["cleanup"]


@IMPLS
def test_throw_into_an_unstarted_coroutine_never_runs_the_body(impl):
    log = []
    coroutine = impl.guarded(suspend(), log)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError):
            coroutine.throw(ValueError)
        del coroutine
        gc.collect()
    assert log == []


@IMPLS
def test_close_runs_clean_up_and_closes_the_delegate(impl):
    log = []
    inner_closed = []

    @types.coroutine
    def inner():
        try:
            yield "waiting"
        finally:
            inner_closed.append(True)

    coroutine = impl.guarded(inner(), log)
    coroutine.send(None)
    assert coroutine.close() is None
    assert log == ["cleanup"] and inner_closed == [True]
    assert coroutine.close() is None  # closing again is harmless


@IMPLS
def test_dropping_a_suspended_coroutine_runs_clean_up(impl):
    log = []
    coroutine = impl.guarded(suspend(), log)
    coroutine.send(None)
    del coroutine
    gc.collect()
    assert log == ["cleanup"]


@IMPLS
def test_close_returns_what_the_body_returned_while_closing(impl):
    coroutine = impl.returns_on_exit(suspend(), "closed")
    coroutine.send(None)
    assert coroutine.close() == ("closed" if sys.version_info >= (3, 13) else None)


def test_close_refuses_a_body_that_keeps_waiting():
    class Forever:
        def __await__(self):
            yield "again"

    # The body catches GeneratorExit and awaits once more.
    coroutine = native.ignores_exit(Forever())
    coroutine.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coroutine.close()


@IMPLS
def test_send_checks(impl):
    coroutine = impl.await_value(suspend())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coroutine.send(1)
    coroutine.close()


@IMPLS
def test_a_running_coroutine_cannot_be_reentered(impl):
    holder = {}

    @types.coroutine
    def reenter():
        holder["coroutine"].send(None)
        yield

    coroutine = impl.await_value(reenter())
    holder["coroutine"] = coroutine
    with pytest.raises(ValueError, match="coroutine already executing"):
        coroutine.send(None)


def test_stop_iteration_in_a_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(native.raises_stop())
    assert isinstance(info.value.__cause__, StopIteration)


@IMPLS
def test_never_awaited_warning(impl):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = impl.returns(1)
        del coroutine
        gc.collect()
    messages = [str(w.message).splitlines()[0] for w in caught if w.category is RuntimeWarning]
    assert messages == [f"coroutine '{impl.returns.__qualname__}' was never awaited"]


@IMPLS
def test_never_awaited_warning_tells_where_a_tracked_coroutine_was_made(impl):
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(1)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            coroutine, line = impl.returns(1), inspect.currentframe().f_lineno
            del coroutine
            gc.collect()
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    lines = [str(w.message).splitlines() for w in caught if w.category is RuntimeWarning][0]
    assert lines[:3] == [
        f"coroutine '{impl.returns.__qualname__}' was never awaited",
        "Coroutine created at (most recent call last)",
        f'  File "{__file__}", line {line}, in test_never_awaited_warning_tells_where_a_tracked_coroutine_was_made',
    ]


@IMPLS
def test_a_reference_cycle_through_a_suspended_coroutine_is_collected(impl):
    log = []

    class Cycle:
        def __await__(self):
            yield self

    cycle = Cycle()
    coroutine = impl.guarded(cycle, log)
    cycle.coroutine = coroutine
    coroutine.send(None)
    probe = weakref.ref(cycle)
    del cycle, coroutine
    gc.collect()
    assert probe() is None
    assert log == ["cleanup"]


def test_kept_values_are_visible_to_the_collector():
    # await_both keeps its first result across the second await.
    class Cycle:
        def __await__(self):
            yield self

    first = Cycle()
    second = Cycle()

    async def first_result():
        return first  # noqa: F821 - read before the del below

    coroutine = native.await_both(first_result(), second)
    first.coroutine = coroutine
    coroutine.send(None)
    probe = weakref.ref(first)
    del first, second, coroutine
    gc.collect()
    assert probe() is None


def test_no_allocation_growth():
    async def round_trip():
        for _ in range(200):
            await native.await_value(later(1))
            await native.returns(2)
            await native.await_both(native.returns(1), later(3))
            try:
                await native.guarded(fail_later(KeyError("k")), [])
            except KeyError:
                pass
            task = asyncio.ensure_future(native.guarded(asyncio.sleep(10), []))
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass

    loop = asyncio.new_event_loop()
    try:
        for _ in range(3):  # warm-up fills the interpreter's free lists
            loop.run_until_complete(round_trip())
        # A leak grows in every window (by 1,000 blocks per leaked object per
        # call); other threads of the test process only add noise to some.
        growth = []
        for _ in range(2):
            gc.collect()
            before = sys.getallocatedblocks()
            for _ in range(5):
                loop.run_until_complete(round_trip())
            gc.collect()
            growth.append(sys.getallocatedblocks() - before)
        assert min(growth) < 200, growth
    finally:
        loop.close()


# ---- introspection and tracebacks -------------------------------------------


@IMPLS
def test_state_as_inspect_reads_it(impl):
    seen = []

    @types.coroutine
    def look():
        seen.append(inspect.getcoroutinestate(coroutine))
        yield "tick"

    awaited = look()
    coroutine = impl.await_value(awaited)
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CREATED
    coroutine.send(None)
    assert seen == [inspect.CORO_RUNNING]
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_SUSPENDED
    assert coroutine.cr_suspended is True and coroutine.cr_await is awaited
    with pytest.raises(StopIteration):
        coroutine.send(None)
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
    assert coroutine.cr_suspended is False and coroutine.cr_frame is None

    unstarted = impl.returns(1)
    unstarted.close()
    assert inspect.getcoroutinestate(unstarted) == inspect.CORO_CLOSED


def test_code_and_frame_name_the_native_function():
    coroutine = native.await_value(suspend())
    try:
        code = coroutine.cr_code
        assert (code.co_name, code.co_filename) == ("await_value", "nivra/_testing")
        assert coroutine.cr_frame.f_code is code
        assert coroutine.cr_frame is coroutine.cr_frame
    finally:
        coroutine.close()


@IMPLS
def test_origin_is_recorded_while_tracking_is_on(impl):
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        tracked, line = impl.returns(1), inspect.currentframe().f_lineno
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    untracked = impl.returns(2)
    try:
        assert len(tracked.cr_origin) == 2
        assert tracked.cr_origin[0] == (__file__, line, "test_origin_is_recorded_while_tracking_is_on")
        assert untracked.cr_origin is None
    finally:
        tracked.close()
        untracked.close()


def test_a_task_lists_the_native_coroutine_it_runs():
    async def main():
        task = asyncio.create_task(native.await_value(asyncio.sleep(10)))
        await asyncio.sleep(0)
        printed = io.StringIO()
        task.print_stack(file=printed)
        listed = ([frame.f_code.co_name for frame in task.get_stack()], printed.getvalue(), repr(task))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return listed

    names, printed, shown = asyncio.run(main())
    assert names == ["await_value"]
    assert 'File "nivra/_testing", line 1, in await_value' in printed
    assert "coro=<await_value() running at nivra/_testing:1>" in shown


def test_errors_show_the_native_coroutines_they_pass_through():
    async def main():
        try:
            await native.await_value(native.guarded(fail_later(KeyError("k")), []))
        except KeyError as error:
            return error

    error = asyncio.run(main())
    entries = [(entry.filename, entry.name) for entry in traceback.extract_tb(error.__traceback__)]
    assert entries == [
        (__file__, "main"),
        ("nivra/_testing", "await_value"),
        ("nivra/_testing", "guarded"),
        (__file__, "fail_later"),
    ]


# ---- the function type ----------------------------------------------------


def test_function_binds_like_a_python_function():
    class Holder:
        pair = native.pair

    holder = Holder()
    assert Holder.pair is native.pair
    assert holder.pair(2) == (holder, 2, {})
    assert holder.pair(other=3, extra=4) == (holder, 3, {"extra": 4})
    assert native.pair.__get__(None, Holder) is native.pair


def test_function_attributes():
    import inspect

    assert native.pair.__name__ == "pair"
    assert native.pair.__qualname__ == "pair"
    assert native.pair.__module__ == "nivra._testing"
    assert native.pair.__defaults__ == (None,)
    assert native.pair.__annotations__ == {}
    assert native.pair.__doc__ is None
    assert str(inspect.signature(native.pair)) == "(self, other=None, **extra)"
    native.pair.marker = 1
    assert native.pair.__dict__["marker"] == 1


def test_function_module_is_any_object_and_seen_by_the_collector():
    marker = object()
    try:
        native.pair.__module__ = marker
        assert any(referent is marker for referent in gc.get_referents(native.pair))
        del native.pair.__module__
        assert native.pair.__module__ is None
    finally:
        native.pair.__module__ = "nivra._testing"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.pair(), "pair() takes at least 1 positional argument (0 given)"),
        (lambda: native.pair(1, 2, 3), "pair() takes at most 2 positional arguments (3 given)"),
        (lambda: native.pair(1, self=2), "pair() got multiple values for keyword argument 'self'"),
        (lambda: native.returns(), "returns() takes exactly 1 positional argument (0 given)"),
        (lambda: native.returns(1, x=2), "returns() got an unexpected keyword argument 'x'"),
        # A signature shared by several functions: each names itself.
        (lambda: native.only_self(), "only_self() takes exactly 1 positional argument (0 given)"),
        (lambda: native.only_self(1, x=2), "only_self() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_errors_are_raised_by_the_call(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Unprintable(Exception):
    def __str__(self) -> str:
        raise ValueError("cannot render")


@pytest.mark.parametrize(
    "exception, text",
    [
        (KeyError("key"), "KeyError: 'key'"),
        (ValueError("bad value é"), "ValueError: bad value é"),
        (RuntimeError(), "RuntimeError"),
        (Unprintable(), "Unprintable"),
    ],
)
def test_a_native_error_describes_the_exception_it_carries(exception, text):
    assert native.describe_error(exception) == text
    # Rendering leaves no error behind, even when str() fails.
    assert sys.exc_info() == (None, None, None)
