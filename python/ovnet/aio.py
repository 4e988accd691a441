"""The session on asyncio: ovnet.aio.Session has the blocking Session's operations as
coroutines. Every session runs on one background Asio thread (the C++ AsyncSession), which
completes the awaiting futures through the loop's call_soon_threadsafe; one loop can carry
thousands of sessions.

Cancelling a task that awaits an operation closes the session's connection (the Asio
version used has no per-operation cancellation): the operation ends, and the session is
closed and must be opened again.
"""

import asyncio
import atexit
from types import TracebackType
from typing import Any, Optional, Type, Union

from . import FieldsArg, Request, _Configured, _service
from ._errors import Error, LinkError
from ._ovnet import Message, _AsyncSession, _stop_io

__all__ = ["Session"]

atexit.register(_stop_io)


def _settle(future: "asyncio.Future[Any]", error: Optional[BaseException], result: Any) -> None:
    if future.done():  # cancelled meanwhile
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


class Session(_Configured):
    """An asynchronous session: the arguments of ovnet.Session, the operations awaited.

    async with ovnet.aio.Session(server="h", port=5345, system="S", user="u") as s:
        answer = await s.execute(ovnet.Request(14))
    """

    def _create(self, connection: str) -> _AsyncSession:
        return _AsyncSession(connection)

    async def _run(self, start: Any, *args: Any) -> Any:
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[Any]" = loop.create_future()

        def done(error: Optional[BaseException], result: Any) -> None:
            # On the Asio thread: hand over to the loop.
            loop.call_soon_threadsafe(_settle, future, error, result)

        start(*args, done)
        try:
            return await future
        except asyncio.CancelledError:
            self._session.cancel()
            raise

    async def open(self, login: Optional[bool] = None) -> "Session":
        """Connect and, with login (by default the constructor's), log in."""
        await self._run(self._session.open, self._login if login is None else login)
        return self

    async def login(self) -> None:
        """Log in with the connection string's keys."""
        await self._run(self._session.login)

    async def find_use_case(self, code: Union[int, str]) -> int:
        """Look a use case up by its code; answers its identifier."""
        result: int = await self._run(self._session.find_use_case, str(code))
        return result

    async def execute(self, request: Message, check: bool = True) -> Message:
        """Send a request and answer its answer (an error answer raises ServerError with
        check). The request must not change until the answer is there."""
        answer: Message = await self._run(self._session.execute, request, check)
        return answer

    async def end_use_case(self, use_case_id: int) -> None:
        """End the use case with that identifier."""
        await self._run(self._session.end_use_case, use_case_id)

    async def logout(self) -> None:
        """Log out when logged in; the connection stays open."""
        await self._run(self._session.logout)

    async def close(self) -> None:
        """Log out when logged in and close the connection."""
        await self._run(self._session.close)

    async def call(self, use_case: Union[int, str], service: Union[int, str],
                   fields: FieldsArg = None) -> Message:
        """Look the use case up, send the service, end the use case; answers the answer."""
        use_case_id = await self.find_use_case(use_case)
        code, signal = _service(service)
        try:
            answer = await self.execute(Request(code, use_case_id, signal, fields))
        except LinkError:
            raise  # the connection is gone: nothing more can be sent
        except BaseException:
            await self.end_use_case(use_case_id)
            raise
        await self.end_use_case(use_case_id)
        return answer

    @property
    def pending(self) -> int:
        """Operations started and not yet ended (0 once a cancelled one has ended)."""
        return self._session.pending

    @property
    def opened(self) -> bool:
        """Whether the session holds a connection."""
        return bool(self._session.state[0])

    @property
    def context(self) -> int:
        """The session's context (the login's UCID); 0 when not logged in."""
        return int(self._session.state[1])

    async def __aenter__(self) -> "Session":
        return await self.open()

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            await self.close()
            return
        try:
            await self.close()
        except Error:
            pass  # the body's exception is the one that counts
