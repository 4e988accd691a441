"""A Locust user whose client is an ovnet session, for load tests run by Locust, also
distributed over a master and its workers.

    class Customer(OvnetUser):
        wait_time = constant(0)

        @task
        def lookup(self):
            self.client.call(12, 25)

    locust -f locustfile.py --host "ServerName=h;PortNumber=5345;SystemCode=S;UserName=u"

Every call is reported to Locust's request event: request type "ovnet", name the use case
and service ("12/25"), the response time, and the exception of a failed call.

Locust runs its users as gevent greenlets on one thread, and a native call holds that thread
until it returns. Each call therefore runs in gevent's pool of native threads (without the
GIL while it waits on the network) and the greenlet waits for it cooperatively; the pool,
10 threads by default, grows with the number of users so that no user waits for a thread.
(The pool was preferred to completing AsyncSession operations through a gevent watcher: the
blocking session is the one a locustfile's author knows, and it needs no event loop.)
"""

import atexit
import importlib.metadata
import subprocess
import sys
import time
from typing import Any, Callable, Optional, TypeVar, Union

import gevent  # type: ignore[import]
import locust.exception
import locust.runners
from locust import User

from . import FieldsArg, Message, Session

__all__ = ["OvnetClient", "OvnetUser"]

T = TypeVar("T")


def _installed_locust_version() -> str:
    try:
        version = importlib.metadata.version("locust")
    except importlib.metadata.PackageNotFoundError:
        version = ""
    if version and version != "0.0.0":
        return version
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "python3-locust"],
                             capture_output=True, text=True, check=False).stdout
    except OSError:
        out = ""
    return out.split("-")[0] or "2"


# Debian's Locust reports an empty version, and its master then refuses every worker as "an
# old (pre 2.0) worker" (a worker announces itself with that version): give it the installed
# version, the same on master and workers.
if not locust.runners.__version__:
    locust.runners.__version__ = _installed_locust_version()

# Each call passes from the hub's thread to a pool thread and back, and a thread that wants
# the GIL may wait a whole switch interval (5 ms by default) for it: with many users that
# wait, not the server, bounded the calls per second. A Locust process is ours; the interval
# is only ever lowered.
_SWITCH_INTERVAL = 0.0005
if sys.getswitchinterval() > _SWITCH_INTERVAL:
    sys.setswitchinterval(_SWITCH_INTERVAL)

_live_users = 0


def _finish_native_calls() -> None:
    # A pool thread still inside a call when the interpreter finalizes cannot take the GIL
    # back, and the process aborts: let the running calls (bounded by TimeOut) end first.
    try:
        gevent.get_hub().threadpool.join()
    except Exception:  # nothing to wait for when the hub is already gone
        pass


atexit.register(_finish_native_calls)


def _grow_pool(users: int) -> None:
    pool = gevent.get_hub().threadpool
    if pool.maxsize < users + 10:
        pool.maxsize = users + 10


class OvnetClient:
    """A session whose every call runs in gevent's native thread pool and is reported to
    Locust. A failed call is reported with its exception and answers None."""

    def __init__(self, user: User, connection_string: str, **keys: Any) -> None:
        self._events = user.environment.events
        self.session = Session(connection_string, **keys)

    def _timed(self, name: str, fn: Callable[..., T], *args: Any) -> Optional[T]:
        start = time.perf_counter()
        result: Optional[T] = None
        error: Optional[BaseException] = None
        try:
            result = gevent.get_hub().threadpool.spawn(fn, *args).get()
        except Exception as e:  # reported to Locust, not raised into the task
            error = e
        length = len(result.fields) if isinstance(result, Message) else 0
        self._events.request.fire(request_type="ovnet", name=name,
                                  response_time=(time.perf_counter() - start) * 1000,
                                  response_length=length, exception=error, context={})
        return result

    def open(self) -> bool:
        """Connect and log in (reported as "login"); False when it failed."""
        return self._timed("login", self.session.open) is not None

    def call(self, use_case: Union[int, str], service: Union[int, str],
             fields: FieldsArg = None, name: Optional[str] = None) -> Optional[Message]:
        """Session.call, reported as "<use case>/<service>"."""
        return self._timed(name or f"{use_case}/{service}", self.session.call, use_case,
                           service, fields)

    def execute(self, request: Message, check: bool = True,
                name: Optional[str] = None) -> Optional[Message]:
        """Session.execute, reported as name (by default "execute <code>")."""
        return self._timed(name or f"execute {request.code}", self.session.execute, request,
                           check)

    def close(self) -> None:
        """Log out and close (not reported)."""
        try:
            gevent.get_hub().threadpool.spawn(self.session.close).get()
        except Exception:
            pass


class OvnetUser(User):
    """A Locust user with an OvnetClient as client: opened and logged in on start, closed on
    stop. The connection string is the class's connection_string, else Locust's host."""

    abstract = True
    connection_string: Optional[str] = None

    def __init__(self, environment: Any) -> None:
        super().__init__(environment)
        global _live_users
        _live_users += 1
        _grow_pool(_live_users)
        self.client = OvnetClient(self, self.connection_string or self.host or "")

    def on_start(self) -> None:
        if not self.client.open():
            raise locust.exception.StopUser()

    def on_stop(self) -> None:
        global _live_users
        _live_users -= 1
        self.client.close()
