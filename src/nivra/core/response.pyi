from typing_extensions import CapsuleType

class ResponseError(Exception):
    status: str | None
    command: object

def wrap_response(command: object, reply: list[bytes]) -> bytes | list[bytes] | bool | None: ...

__native_functions__: dict[str, CapsuleType]
