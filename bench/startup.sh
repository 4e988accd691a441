#!/usr/bin/env bash
# Start-up cost of a whole ovnetcmd run: login, lookup, one request, end of the use case and
# logout against a local ovnetsim, beside a minimal C client doing the same five exchanges
# (bench/startup_client.c), in one hyperfine run.
#   bench/startup.sh [BUILD_DIR] [extra hyperfine options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
bin="$build/bin"
for program in ovnetcmd ovnetsim; do
  [[ -x $bin/$program ]] || { echo "$bin/$program missing: build it first (make build)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine missing (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/startup_client" bench/startup_client.c
# A copy of ovnetcmd in a folder of its own: no settings or configuration file beside it.
cp "$bin/ovnetcmd" "$work/ovnetcmd"

"$bin/ovnetsim" --port 0 >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/sim.out" && break
  sleep 0.1
done
line=$(head -n 1 "$work/sim.out")
[[ $line == "listening on "* ]] || { echo "ovnetsim did not start" >&2; exit 1; }
port=${line##*:}

args="/svr:127.0.0.1 /pt:$port /s:SIS /u:ana /p:segredo /uc:12 /svc:25 /nome:Ana"
"$work/startup_client" 127.0.0.1 "$port" 12 25 >/dev/null
"$work/ovnetcmd" $args >/dev/null
hyperfine -N --warmup 50 --min-runs 300 --export-json "$work/times.json" "$@" \
  -n "C client" "$work/startup_client 127.0.0.1 $port 12 25" \
  -n "ovnetcmd" "$work/ovnetcmd $args"
# Medians, which a busy machine disturbs less than means.
grep -o '"median": *[0-9.eE+-]*' "$work/times.json" | sed 's/.*: *//' | tr '\n' ' ' |
  awk '{ printf "median: C client %.2f ms, ovnetcmd %.2f ms, ovnetcmd / C client = %.2f\n",
         $1 * 1000, $2 * 1000, $2 / $1 }'
