import pytest

from ovnet.testing import Simulator

TRANSPORTS = ["tcp", "tunnel"]


def connection(sim: Simulator, transport: str) -> str:
    return sim.connection_string if transport == "tcp" else sim.tunnel_connection_string


@pytest.fixture(params=TRANSPORTS)
def transport(request: pytest.FixtureRequest) -> str:
    return request.param
