"""The exceptions of ovnet; the compiled module raises them through _make."""

import builtins
from typing import Optional

__all__ = ["Error", "ServerError", "LinkError", "TimeoutError"]


class Error(Exception):
    """Base of every ovnet error; raised as itself for a caller's mistake (a session that
    is not open, a missing login key, an unknown provider)."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class ServerError(Error):
    """An error answer of the server: its MESSAGE as message, its CODE as code (0 when
    none), and the answer itself when there is one (None for the session's own steps)."""

    def __init__(self, message: str, code: int = 0, answer: Optional[object] = None) -> None:
        super().__init__(message)
        self.code = code
        self.answer = answer


class LinkError(Error):
    """The connection failed: the link's own text, unchanged (for example "Synapse TCP/IP
    Socket error 10061: Connection refused"). The tunnel's failures come as this too."""


class TimeoutError(LinkError, builtins.TimeoutError):  # noqa: A001 - is Python's one too
    """No answer within the connection's TimeOut; also Python's TimeoutError."""

    def __init__(self, message: str) -> None:
        LinkError.__init__(self, message)


def _make(kind: str, message: str, code: int, answer: Optional[object]) -> Error:
    if kind == "server":
        return ServerError(message, code, answer)
    if kind == "link":
        # The TCP link's 10060 text and the tunnel's error answer both say this.
        if "Connection timed out" in message:
            return TimeoutError(message)
        return LinkError(message)
    return Error(message)


def _throw(error: BaseException) -> None:
    raise error
