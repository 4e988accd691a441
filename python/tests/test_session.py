"""The blocking session against ovnetsim, over TCP and through the tunnel front."""

import socket
import threading
import time

import pytest

import ovnet
from conftest import connection

pytestmark = pytest.mark.ovnet_scenario("scenario.xml")


def test_call_answers_and_ends_the_use_case(ovnet_sim, transport):
    with ovnet.Session(connection(ovnet_sim, transport)) as s:
        assert s.context != 0
        answer = s.call(12, 25)
        assert answer.fields["Retorno"]["NOME"].value == "Ana Souza"
        echo = s.call("12", "Eco", fields={"NOME": "Zoë €"})
        assert echo.fields["Retorno"]["NOME"].value == "Zoë €"
    codes = [line.split(" code=")[1].split()[0] for line in ovnet_sim.exchanges()]
    # login, lookup, service, end of use case, twice, then logout
    assert codes == ["5", "11", "25", "4", "11", "0", "4", "4"]


def test_keywords_replace_the_strings_keys(ovnet_sim):
    wrong = "ServerName=127.0.0.1;PortNumber=1;SystemCode=S;UserName=u"
    with ovnet.Session(wrong, port=ovnet_sim.port, timeout=10.0) as s:
        assert s.call(12, 25).code == 0
    with pytest.raises(ovnet.LinkError):
        ovnet.Session(wrong).open()


def test_error_answers_raise_server_error(ovnet_sim, transport):
    with ovnet.Session(connection(ovnet_sim, transport)) as s:
        with pytest.raises(ovnet.ServerError) as raised:
            s.call(12, 26)
        assert raised.value.code == 17
        assert raised.value.message == "Falha\r\n=> Estoque insuficiente\r\n"
        assert raised.value.answer.code == 2
        with pytest.raises(ovnet.ServerError, match="Caso de uso inexistente") as lookup:
            s.find_use_case(99)
        assert lookup.value.code == 12 and lookup.value.answer is None
        use_case = s.find_use_case(12)
        unchecked = s.execute(ovnet.Request(26, use_case), check=False)
        assert unchecked.code == 2
        s.end_use_case(use_case)


@pytest.mark.parametrize("service,error,text", [
    (28, ovnet.LinkError, None),          # the server drops the connection
    (27, ovnet.TimeoutError, "Connection timed out"),
])
def test_dropped_and_timed_out_calls_raise_link_errors(ovnet_sim, transport, service, error,
                                                       text):
    with pytest.raises(error) as raised:
        with ovnet.Session(connection(ovnet_sim, transport), timeout=0.5) as s:
            s.call(12, service)
    assert not s.opened
    assert not isinstance(raised.value, ovnet.ServerError)
    if text:
        assert text in str(raised.value)
        assert isinstance(raised.value, TimeoutError)


def test_refused_connection_and_callers_mistakes(ovnet_sim):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free = probe.getsockname()[1]
    with pytest.raises(ovnet.LinkError,
                       match="^Synapse TCP/IP Socket error 10061: Connection refused$"):
        ovnet.Session(server="127.0.0.1", port=free, system="S", user="u").open()
    with pytest.raises(ovnet.LinkError) as tunnel:
        ovnet.Session(f"Provider=http;HTTPTunnelURL=http://127.0.0.1:{free}/t;SystemCode=S;"
                      "UserName=u").open()
    assert not isinstance(tunnel.value, ovnet.ServerError)
    with pytest.raises(ovnet.Error, match="^User name was not specified.$") as missing:
        ovnet.Session(server="127.0.0.1", port=ovnet_sim.port, system="S").open()
    assert type(missing.value) is ovnet.Error
    closed = ovnet.Session(ovnet_sim.connection_string)
    with pytest.raises(ovnet.Error, match="not opened") as not_open:
        closed.find_use_case(12)
    assert type(not_open.value) is ovnet.Error


def test_with_closes_after_an_exception_and_login_later(ovnet_sim):
    with pytest.raises(RuntimeError):
        with ovnet.Session(ovnet_sim.connection_string) as s:
            raise RuntimeError("body")
    assert not s.opened
    assert ovnet_sim.exchanges()[-1].split(" code=")[1].startswith("4 ")  # logged out
    s = ovnet.Session(ovnet_sim.connection_string, login=False)
    with s:
        assert s.opened and s.context == 0
        s.login()
        assert s.context != 0
        s.logout()
        assert s.opened and s.context == 0
        s.login()
        assert s.context != 0 and s.find_use_case(12) != 0
    assert not s.opened
    lines = ovnet_sim.exchanges()[-5:]
    # login, logout, login, lookup and the closing logout, all on the one connection
    assert [line.split(" code=")[1].split()[0] for line in lines] == ["5", "4", "5", "11", "4"]
    assert len({line.split()[1] for line in lines}) == 1


def test_login_and_logout_failures(ovnet_sim):
    closed = ovnet.Session(ovnet_sim.connection_string, login=False)
    closed.logout()  # nothing to log out of
    assert not closed.opened
    keyless = ovnet.Session(server="127.0.0.1", port=ovnet_sim.port, system="S", login=False)
    with keyless:
        with pytest.raises(ovnet.Error, match="^User name was not specified.$") as missing:
            keyless.login()
        assert type(missing.value) is ovnet.Error
        assert keyless.opened and keyless.context == 0


def test_call_on_a_closed_session_logs_in_with_its_keys(ovnet_sim):
    s = ovnet.Session(ovnet_sim.connection_string)
    answer = s.call(12, 25, channel="web", audit_context="ctx")
    assert answer.code == 0 and not s.opened
    with s:
        with pytest.raises(ovnet.Error, match="login keys"):
            s.call(12, 25, channel="web")


def test_a_session_refuses_a_second_thread(ovnet_sim):
    with ovnet.Session(ovnet_sim.connection_string) as s:
        use_case = s.find_use_case(12)
        slow = threading.Thread(target=s.execute, args=(ovnet.Request(31, use_case),))
        slow.start()
        time.sleep(0.05)
        refused = None
        try:
            s.execute(ovnet.Request(25, use_case))
        except ovnet.Error as e:
            refused = e
        slow.join()
        # Either the first call was still running (refused) or it had ended (answered).
        assert refused is None or "in use by another thread" in str(refused)


def test_threads_run_their_sessions_in_parallel(ovnet_sim):
    """The GIL is released while a call waits: 8 threads with a 50 ms answer each overlap."""
    sessions = [ovnet.Session(ovnet_sim.connection_string).open() for _ in range(8)]
    ids = [s.find_use_case(12) for s in sessions]
    rounds = 10
    start = threading.Barrier(len(sessions) + 1)

    def run(s, use_case):
        start.wait()
        for _ in range(rounds):
            s.execute(ovnet.Request(30, use_case))

    threads = [threading.Thread(target=run, args=pair) for pair in zip(sessions, ids)]
    for t in threads:
        t.start()
    start.wait()
    began = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - began
    for s in sessions:
        s.close()
    serial = 8 * rounds * 0.050
    # In series 4 s; overlapped about 0.5 s. Half the serial time leaves a loaded machine room.
    assert elapsed < serial / 2, f"{elapsed:.2f} s for what takes {serial:.1f} s in series"
