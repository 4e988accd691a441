"""Round trips per second of a Python loop of Session.execute probes beside the C++
blocking session's loop, alternating against one ovnetsim (its fixed probe answer).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/execute_bench.py build/bin
"""

import statistics
import subprocess
import sys
import time
from pathlib import Path

import ovnet
from ovnet.testing import start_simulator

PROBES = 20_000
ROUNDS = 5


def python_loop(port: int) -> float:
    with ovnet.Session(server="127.0.0.1", port=port, login=False) as session:
        probe = ovnet.Request(14)
        began = time.perf_counter()
        for _ in range(PROBES):
            session.execute(probe)
        return PROBES / (time.perf_counter() - began)


def main() -> None:
    bin_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
    sim = start_simulator(program=str(bin_dir / "ovnetsim"), extra_args=["--quiet"])
    try:
        py, cpp = [], []
        for _ in range(ROUNDS):
            out = subprocess.run([str(bin_dir / "session_loop"), "127.0.0.1", str(sim.port),
                                  str(PROBES)], capture_output=True, text=True, check=True)
            cpp.append(float(out.stdout))
            py.append(python_loop(sim.port))
    finally:
        sim.stop()
    p, c = statistics.median(py), statistics.median(cpp)
    print(f"C++ ovSession::Execute: {c:.0f} round trips/s (median of {ROUNDS})")
    print(f"Python Session.execute: {p:.0f} round trips/s (median of {ROUNDS})")
    print(f"Python / C++: {p / c:.2f}")


if __name__ == "__main__":
    main()
