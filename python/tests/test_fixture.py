"""The ovnet_sim fixture: built-in answers, or a scenario as the fixture's parameter."""

import pytest

import ovnet


@pytest.mark.parametrize("ovnet_sim,name", [(None, "Zoë"), ("scenario.xml", "Ana Souza")],
                         indirect=["ovnet_sim"])
def test_scenario_as_parameter_and_logged_exchanges(ovnet_sim, name):
    with ovnet.Session(ovnet_sim.connection_string) as s:
        answer = s.call(12, 25, fields={"NOME": "Zoë"})  # echoed without a scenario
    assert answer.fields["Retorno"]["NOME"].value == name
    assert ovnet_sim.address == ("127.0.0.1", ovnet_sim.port)
    assert [line.split(" code=")[1].split()[0] for line in ovnet_sim.exchanges()] == \
        ["5", "11", "25", "4", "4"]
