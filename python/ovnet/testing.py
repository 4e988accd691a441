"""The pytest plugin of ovnet (loaded by pytest wherever the package is installed): the
fixture ovnet_sim starts ovnetsim on free loopback ports for one test and stops it after.

    @pytest.mark.ovnet_scenario("scenario.xml")   # beside the test file; optional
    def test_customer(ovnet_sim):
        with ovnet.Session(ovnet_sim.connection_string) as s:
            assert s.call(12, 25)["Retorno"]["NOME"].value == "Ana Souza"

A scenario may also come as the fixture's parameter (indirect parametrization). ovnetsim is
$OVNET_SIM, else the one on PATH.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
import typing
from typing import Any, List, Optional, Union

import pytest

__all__ = ["Simulator", "start_simulator", "ovnet_sim"]


def _simulator_program() -> str:
    program = os.environ.get("OVNET_SIM") or shutil.which("ovnetsim")
    if not program:
        raise RuntimeError("ovnetsim not found: install ovnet-tools or set OVNET_SIM")
    return program


class Simulator:
    """A running ovnetsim: its address, connection strings for both providers, and the
    exchanges it logged."""

    def __init__(self, process: "subprocess.Popen[bytes]", log: Path, port: int,
                 http_port: int) -> None:
        self.process = process
        self.port = port
        self.http_port = http_port
        self.host = "127.0.0.1"
        self._log = log

    @property
    def address(self) -> "tuple[str, int]":
        """(host, port) of its TCP side."""
        return (self.host, self.port)

    @property
    def connection_string(self) -> str:
        """A connection string for the TCP side, with login keys."""
        return (f"ServerName={self.host};PortNumber={self.port};"
                "SystemCode=SIM;UserName=tester;Password=secret")

    @property
    def tunnel_connection_string(self) -> str:
        """A connection string for the HTTP tunnel front, with login keys."""
        return (f"Provider=http;HTTPTunnelURL=http://{self.host}:{self.http_port}/tunnel;"
                "HTTPTunnelProtocolVersion=1.1;SystemCode=SIM;UserName=tester;Password=secret")

    def log(self) -> str:
        """Its standard error so far."""
        return self._log.read_text(encoding="latin-1")

    def exchanges(self) -> List[str]:
        """The exchange lines it logged so far ("exchange peer=... type=R ... -> code=N")."""
        return [line for line in self.log().splitlines() if line.startswith("exchange ")]

    def stop(self) -> int:
        """SIGTERM and wait; answers its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def _read_line(stream: Any, deadline: float) -> str:
    line = b""
    while time.monotonic() < deadline:
        c = stream.read(1)
        if not c or c == b"\n":
            break
        line += c
    return line.decode("ascii", "replace")


def start_simulator(scenario: Optional[Union[str, Path]] = None,
                    extra_args: typing.Sequence[str] = (), program: Optional[str] = None,
                    log_dir: Optional[Union[str, Path]] = None) -> Simulator:
    """Start ovnetsim on free ports with its tunnel front, with a scenario file when
    given; raises RuntimeError when it does not report its ports within 10 s."""
    args = [program or _simulator_program(), "--port", "0", "--http-port", "0"]
    if scenario is not None:
        args += ["--scenario", str(scenario)]
    args += list(extra_args)
    fd, name = tempfile.mkstemp(prefix="ovnetsim-", suffix=".log", dir=log_dir)
    with os.fdopen(fd, "wb") as log:
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log,
                                   stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    assert process.stdout is not None
    first = _read_line(process.stdout, deadline)
    second = _read_line(process.stdout, deadline)
    process.stdout.close()
    if not first.startswith("listening on 127.0.0.1:") or \
            not second.startswith("http tunnel on 127.0.0.1:"):
        process.kill()
        process.wait()
        raise RuntimeError(f"ovnetsim did not start: {first!r} {Path(name).read_text()}")
    return Simulator(process, Path(name), int(first.rsplit(":", 1)[1]),
                     int(second.rsplit(":", 1)[1]))


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "ovnet_scenario(path): the scenario file ovnet_sim starts ovnetsim with "
        "(relative to the test file)")


@pytest.fixture
def ovnet_sim(request: pytest.FixtureRequest, tmp_path: Path) -> typing.Iterator[Simulator]:
    """ovnetsim on free ports for this test; stopped after it."""
    scenario: Any = getattr(request, "param", None)
    marker = request.node.get_closest_marker("ovnet_scenario")
    if marker is not None:
        scenario = marker.args[0]
    if scenario is not None and not Path(scenario).is_absolute():
        scenario = Path(request.node.path).parent / scenario
    sim = start_simulator(scenario, log_dir=tmp_path)
    try:
        yield sim
    finally:
        sim.stop()
