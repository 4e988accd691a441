"""ovnet: the application server's client library for Python.

Session is the blocking session (every network wait releases the GIL), ovnet.aio the same
on asyncio; Request, Message and Field the messages and their field trees; ovnet.testing
the pytest fixture ovnet_sim; ovnet.locust a Locust user. Every protocol step is the C++
library's.
"""

from types import TracebackType
from typing import Any, Dict, Optional, Type, Union

from ._errors import Error, LinkError, ServerError, TimeoutError
from ._ovnet import (Field, Message, __version__, _Session, connection_param, decode_text,
                     encode_text, quote_connection_value)
from ._trees import FieldsArg, Request, from_dict, to_dict

__all__ = [
    "Session", "Request", "Message", "Field", "Error", "ServerError", "LinkError",
    "TimeoutError", "encode_text", "decode_text", "quote_connection_value", "connection_param",
    "make_connection_string", "from_dict", "to_dict", "__version__",
]

_KEYS = {
    "provider": "Provider",
    "server": "ServerName",
    "port": "PortNumber",
    "system": "SystemCode",
    "user": "UserName",
    "password": "Password",
}


def make_connection_string(base: Optional[str] = None, *, timeout: Optional[float] = None,
                      **keys: Any) -> str:
    """A connection string of base and keys: provider, server, port, system, user and
    password by those names, any other key (Channel, AuditContext, ...) as written, timeout
    in seconds as TimeOut in milliseconds. A key given here replaces the same key of base
    (the library reads the first one); None leaves a key out; values are quoted as the
    library reads them back."""
    pairs: Dict[str, str] = {}
    for name, value in keys.items():
        if value is not None:
            pairs[_KEYS.get(name, name)] = str(value)
    if timeout is not None:
        if timeout < 0:
            raise ValueError("timeout must not be negative")
        pairs["TimeOut"] = str(round(timeout * 1000))
    own = ";".join(k + "=" + quote_connection_value(v) for k, v in pairs.items())
    if base:
        return own + ";" + base if own else base
    return own


def _service(service: Union[int, str]) -> "tuple[int, str]":
    # As ovnetcmd takes it: an integer is the service code, other text the signal name.
    if isinstance(service, int):
        return service, ""
    try:
        return int(service), ""
    except ValueError:
        return 0, service


class _Configured:
    """The constructor both sessions share: the connection string and the login choice."""

    def __init__(self, connection_string: Optional[str] = None, *,
                 provider: Optional[str] = None, server: Optional[str] = None,
                 port: Optional[Union[int, str]] = None, system: Optional[str] = None,
                 user: Optional[str] = None, password: Optional[str] = None,
                 timeout: Optional[float] = None, login: bool = True, **keys: Any) -> None:
        self._connection = make_connection_string(
            connection_string, provider=provider, server=server, port=port, system=system,
            user=user, password=password, timeout=timeout, **keys)
        self._login = login
        self._session = self._create(self._connection)

    def _create(self, connection: str) -> Any:
        raise NotImplementedError


class Session(_Configured):
    """A blocking session with the application server.

    Session("ServerName=h;PortNumber=5345;SystemCode=S;UserName=u") or
    Session(server="h", port=5345, system="S", user="u", password="p", timeout=5.0), or
    both (a keyword replaces the same key of the string). Used as a context manager it opens
    (and logs in unless login=False) and closes on leaving, also after an exception.

    Failures raise ServerError (an error answer), LinkError (the connection; TimeoutError
    when the TimeOut expired) or Error. One thread uses a session at a time; other threads
    run their own sessions in parallel.
    """

    def _create(self, connection: str) -> _Session:
        return _Session(connection)

    def open(self, login: Optional[bool] = None) -> "Session":
        """Connect (a session already open is closed first) and, with login (by default
        the constructor's), log in."""
        self._session.open(self._login if login is None else login)
        return self

    def login(self) -> None:
        """Log in on the open connection (a closed session connects first); nothing when
        logged in. A missing login key raises Error and changes nothing; a refused login
        closes the session."""
        if not self._session.opened:
            self._session.open(True)
        elif self._session.context == 0:
            self._session.login()

    def find_use_case(self, code: Union[int, str]) -> int:
        """Look a use case up by its code; answers its identifier (a request's context)."""
        return self._session.find_use_case(str(code))

    def execute(self, request: Message, check: bool = True) -> Message:
        """Send a request and answer its answer; with check an error answer raises
        ServerError (carrying the answer)."""
        return self._session.execute(request, check)

    def end_use_case(self, use_case_id: int) -> None:
        """End the use case with that identifier."""
        self._session.end_use_case(use_case_id)

    def logout(self) -> None:
        """Log out when logged in; the connection stays open."""
        self._session.logout()

    def close(self) -> None:
        """Log out when logged in and release the connection; nothing when closed."""
        self._session.close()

    def call(self, use_case: Union[int, str], service: Union[int, str],
             fields: FieldsArg = None, channel: Optional[str] = None,
             audit_context: Optional[str] = None) -> Message:
        """What ovnetcmd does for one service: look the use case up, send the service (an
        integer is its code, other text its signal name) with fields, end the use case, and
        answer the answer (an error answer raises ServerError). On a closed session it
        also logs in first, with channel and audit_context as login keys, and closes after;
        those two are login keys, so an open session refuses them."""
        own = not self._session.opened
        session = self
        if own:
            session = Session(make_connection_string(
                self._connection, Channel=channel, AuditContext=audit_context))
            session.open(True)
        elif channel is not None or audit_context is not None:
            raise Error("channel and audit_context are login keys: this session is logged in")
        try:
            use_case_id = session.find_use_case(use_case)
            code, signal = _service(service)
            try:
                answer = session.execute(Request(code, use_case_id, signal, fields))
            except LinkError:
                raise  # the connection is gone: nothing more can be sent
            except BaseException:
                session.end_use_case(use_case_id)
                raise
            session.end_use_case(use_case_id)
        except BaseException:
            if own:
                session._release()
            raise
        if own:
            session.close()
        return answer

    def _release(self) -> None:
        try:
            self._session.close()
        except Error:
            pass

    @property
    def opened(self) -> bool:
        """Whether the session holds a connection."""
        return self._session.opened

    @property
    def context(self) -> int:
        """The session's context (the login's UCID); 0 when not logged in."""
        return self._session.context

    @property
    def provider(self) -> str:
        """The connection string's provider: "tcp/ip" (the default) or "http"."""
        return connection_param(self._connection, "provider") or "tcp/ip"

    def __enter__(self) -> "Session":
        return self.open()

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
        else:
            # The body's exception is the one that counts.
            self._release()

    def __repr__(self) -> str:
        state = "logged in" if self.context else ("open" if self.opened else "closed")
        return f"<ovnet.Session {self.provider} {state}>"
