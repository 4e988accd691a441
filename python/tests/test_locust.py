"""The Locust user under load: in one process, and distributed over a master and two
workers. Locust patches the standard library with gevent, so each run is a process of its
own."""

import csv
import os
import socket
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.ovnet_scenario("scenario.xml")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"


def environment():
    env = dict(os.environ, OVNET_USE_CASE="12", OVNET_SERVICE="31")  # 100 ms per answer
    paths = [str(EXAMPLES)] + [os.path.abspath(p) for p in
                               env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def test_every_call_is_reported_with_its_exception(ovnet_sim):
    out = subprocess.run([PYTHON, str(HERE / "locust_report.py"), ovnet_sim.connection_string],
                         env=environment(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == [
        "ovnet login - True", "ovnet 12/25 - True", "ovnet 12/26 ServerError True"]


def test_one_worker_overlaps_its_users_calls(ovnet_sim):
    out = subprocess.run([PYTHON, str(HERE / "locust_inprocess.py"), ovnet_sim.connection_string,
                          str(EXAMPLES)], env=environment(), capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    rate, failures = (int(x) for x in out.stdout.split())
    # 200 users at 100 ms give 2,000 calls/s when every call overlaps; in series, 10.
    assert rate >= 1500, out.stdout
    assert failures == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_distributed_master_counts_what_the_server_saw(ovnet_sim, tmp_path):
    env = environment()
    locust = [PYTHON, "-m", "locust", "-f", str(EXAMPLES / "locustfile.py")]
    port = free_port()
    master = subprocess.Popen(
        locust + ["--master", "--master-bind-host", "127.0.0.1", "--master-bind-port", str(port),
                  "--headless", "--expect-workers", "2", "-u", "100", "-r", "100", "-t", "15s",
                  "--stop-timeout", "5", "--csv", str(tmp_path / "run"),
                  "--host", ovnet_sim.connection_string],
        env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    workers = [subprocess.Popen(
        locust + ["--worker", "--master-host", "127.0.0.1", "--master-port", str(port)],
        env=env, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(2)]
    try:
        log, _ = master.communicate(timeout=180)
        for worker in workers:
            worker.wait(timeout=60)
    finally:
        for process in [master, *workers]:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert master.returncode == 0, log
    assert "old (pre 2.0) worker" not in log
    with open(tmp_path / "run_stats.csv", newline="") as stats:
        rows = {row["Name"]: row for row in csv.DictReader(stats)}
    total = rows["Aggregated"]
    assert int(total["Failure Count"]) == 0, log
    seen = [line for line in ovnet_sim.exchanges()
            if " code=31 " in line or " code=5 " in line]  # the services and the logins
    assert int(total["Request Count"]) == len(seen)
    assert int(rows["12/31"]["Request Count"]) > 100 * 15 * 5  # a fraction of the ideal
