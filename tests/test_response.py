"""nivra.core.response: reply values, errors, and the published native function."""

from __future__ import annotations

import ctypes
import gc
import sys

import pytest

from nivra.core import response
from nivra.core.response import ResponseError, wrap_response

SIGNATURE = b"PyObject *(PyObject *, PyObject *)"

api = ctypes.pythonapi
api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_IsValid.restype = ctypes.c_int
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p


def native_wrap_response():
    """wrap_response called through its capsule, as another native module would."""
    capsule = response.__native_functions__["wrap_response"]
    function_type = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)
    return function_type(api.PyCapsule_GetPointer(capsule, SIGNATURE))


WRAPPERS = [
    pytest.param(wrap_response, id="python"),
    pytest.param(native_wrap_response(), id="native"),
]

VALUE = b"value\n\0"


@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize(
    "reply, expected",
    [
        ([b"ok"], True),
        ([b"ok", VALUE], VALUE),
        ([b"ok", b"", b"2"], [b"", b"2"]),
        ([b"not_found"], None),
    ],
    ids=["ok", "ok-one-field", "ok-fields", "not-found"],
)
def test_reply_values(wrap, reply, expected):
    value = wrap("get", reply)
    assert value == expected and type(value) is type(expected)
    if len(reply) == 2:
        assert value is reply[1]
    if isinstance(value, list):
        assert value is not reply


@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize(
    "status, message, text",
    [
        (b"error", b"no such command", "no such command"),
        (b"fail", b"", ""),
        (b"client_error", b"bad \xff\xfe input", "bad \ufffd\ufffd input"),
    ],
)
def test_error_statuses_raise_response_error(wrap, status, message, text):
    command = ("set", 1)
    with pytest.raises(ResponseError) as caught:
        wrap(command, [status, message])
    error = caught.value
    assert error.args == (text,)
    assert error.status == status.decode()
    assert error.command is command


@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize(
    "reply, error, match",
    [
        ([], ValueError, "no status"),
        ([b"maybe"], ValueError, "unknown status b'maybe'"),
        ([b"OK"], ValueError, "unknown status"),
        ([b"not_found", b"x"], ValueError, "after status 'not_found'"),
        ([b"error"], ValueError, "expected one message"),
        ([b"fail", b"a", b"b"], ValueError, "expected one message"),
        ((b"ok",), TypeError, "reply must be a list, not tuple"),
        (None, TypeError, "reply must be a list"),
        (["ok"], TypeError, "status must be bytes, not str"),
        ([b"error", "text"], TypeError, "message must be bytes"),
    ],
)
def test_malformed_replies(wrap, reply, error, match):
    with pytest.raises(error, match=match):
        wrap("get", reply)


def test_python_function_binds_like_a_python_function():
    assert wrap_response(command="get", reply=[b"ok"]) is True
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        wrap_response("get")
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        wrap_response("get", [b"ok"], value=1)


def test_native_function_is_published_under_its_signature():
    table = response.__native_functions__
    assert list(table) == ["wrap_response"]
    assert api.PyCapsule_IsValid(table["wrap_response"], SIGNATURE) == 1


def test_response_error_class():
    assert issubclass(ResponseError, Exception)
    assert not issubclass(ResponseError, ConnectionError)
    assert ResponseError.__module__ == "nivra.core.response"
    bare = ResponseError("made elsewhere")
    assert bare.status is None and bare.command is None


def test_allocations_stay_flat():
    replies = [[b"ok"], [b"ok", b"v"], [b"ok", b"a", b"b"], [b"not_found"], [b"error", b"e\xff"], [b"x"], []]

    def work():
        for reply in replies:
            try:
                wrap_response("get", reply)
            except (ResponseError, ValueError):
                pass

    for _ in range(200):
        work()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        work()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200
