"""The client interface type."""


class NivraInterface:
    """Base type of the client interfaces (the command surface grows here)."""

    __slots__ = ()
