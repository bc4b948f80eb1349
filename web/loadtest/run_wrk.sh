#!/usr/bin/env bash
# Load test of the web framework against a trivial server on the same HTTP
# library, in one run, on loopback. Needs wrk (scripts/setup installs it).
#   web/loadtest/run_wrk.sh [BUILD_DIR] [DURATION] [CONNECTIONS] [THREADS]
set -euo pipefail
build=${1:-build}
duration=${2:-10s}
connections=${3:-32}
threads=${4:-2}
server="$build/benchmarks/web_loadtest_server"
[ -x "$server" ] || { echo "no $server: build the target web_loadtest_server first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

run_one() {
  local mode=$1 port
  port=$(free_port)
  "$server" "$mode" "$port" &
  pids+=($!)
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "== $mode (127.0.0.1:$port, $connections connections, $threads threads, $duration)"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$port/hello" |
    grep -E 'Requests/sec|Latency|50%|90%|99%|requests in|Socket errors|Non-2xx'
}

run_one trivial
run_one framework
