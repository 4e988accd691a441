"""ovnet.aio: the asynchronous session on asyncio."""

import asyncio
import resource

import pytest

import ovnet
import ovnet.aio
from conftest import connection

pytestmark = pytest.mark.ovnet_scenario("scenario.xml")


def test_operations_and_errors(ovnet_sim, transport):
    async def main():
        async with ovnet.aio.Session(connection(ovnet_sim, transport)) as s:
            assert s.opened and s.context != 0
            answer = await s.call(12, 25)
            assert answer.fields["Retorno"]["NOME"].value == "Ana Souza"
            with pytest.raises(ovnet.ServerError) as raised:
                await s.call(12, 26)
            assert raised.value.code == 17 and raised.value.answer.code == 2
            with pytest.raises(ovnet.ServerError, match="Caso de uso inexistente"):
                await s.find_use_case(99)
        assert not s.opened
        with pytest.raises(ovnet.TimeoutError):
            async with ovnet.aio.Session(connection(ovnet_sim, transport), timeout=0.5) as t:
                await t.call(12, 27)
        with pytest.raises(ovnet.Error, match="User name was not specified."):
            await ovnet.aio.Session(server="127.0.0.1", port=ovnet_sim.port, system="S").open()

    asyncio.run(main())


def test_a_thousand_sessions_from_one_loop(ovnet_sim):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    async def user():
        async with ovnet.aio.Session(ovnet_sim.connection_string, login=False) as s:
            for _ in range(10):
                answer = await s.execute(ovnet.Request(14))
                assert answer.code == 0
        return 10

    async def main():
        return await asyncio.gather(*(user() for _ in range(1000)))

    assert sum(asyncio.run(main())) == 10_000
    probes = [line for line in ovnet_sim.exchanges() if " code=14 " in line]
    assert len(probes) == 10_000


def test_cancelling_closes_the_session_and_leaves_nothing_running(ovnet_sim):
    async def main():
        s = ovnet.aio.Session(ovnet_sim.connection_string)
        await s.open()
        use_case = await s.find_use_case(12)
        task = asyncio.create_task(s.execute(ovnet.Request(27, use_case)))  # 5 s delay
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(200):  # the cancelled operation ends soon after
            if s.pending == 0:
                break
            await asyncio.sleep(0.05)
        assert s.pending == 0
        assert not s.opened
        with pytest.raises(ovnet.Error):
            await s.find_use_case(12)
        await s.open()  # and it opens again
        assert (await s.call(12, 25)).code == 0
        await s.close()

    asyncio.run(main())
