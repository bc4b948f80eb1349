#!/usr/bin/env bash
# The HTTP front of zel3core against nginx, in one run, on loopback: both
# serve the same 612-byte static page, each pinned to one core of its own,
# and wrk (on cores of its own) loads one, then the other. Prints each
# server's requests a second, latency percentiles and slowest request, and
# zel3core's ratios to nginx; fails (exit status 1) when zel3core misses
# its goals: throughput at least 0.8 of nginx's, a 99th percentile at most
# 5 times nginx's, and no request over a second.
#
#   web/loadtest/against_nginx.sh [BUILD_DIR] [DURATION] [CONNECTIONS] [THREADS]
#                                 defaults: build 10s 256 2
#
# Environment: LOADTEST_SERVER_CORE (zel3core's core, default 2),
# LOADTEST_NGINX_CORE (default 3), LOADTEST_WRK_CORES (default 4,5),
# LOADTEST_ROUNDS (default 1): that many paired runs, nginx then zel3core
# in turn, each judged on its own; the load average is printed with each.
# Installs nginx through apt when it is missing (its service is not
# started: this script runs its own instance in a temporary folder).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
duration=${2:-10s}
connections=${3:-256}
threads=${4:-2}
server_core=${LOADTEST_SERVER_CORE:-2}
nginx_core=${LOADTEST_NGINX_CORE:-3}
wrk_cores=${LOADTEST_WRK_CORES:-4,5}
rounds=${LOADTEST_ROUNDS:-1}

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 2; }
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null ||
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$build/bin/zel3core" ] && [ -x "$build/bin/zel3db" ] || ninja -C "$build" zel3core zel3db >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The page: 612 bytes of HTML.
mkdir -p "$work/html"
page="$work/html/index.html"
{
  printf '<!DOCTYPE html>\n<html>\n<head>\n<title>Load test</title>\n</head>\n<body>\n<p>'
  head -c 2000 /dev/zero | tr '\0' 'x' | fold -w 70
} | head -c 599 >"$page"
printf '\n</p></html>\n' >>"$page"
[ "$(stat -c %s "$page")" -eq 612 ] || { echo "page is not 612 bytes" >&2; exit 2; }

# zel3core serves its static folder beside its executable: a copy of the
# executable (and the device library beside it) in the temporary folder.
mkdir -p "$work/zel/bin" "$work/zel/lib" "$work/data" "$work/install" "$work/applib"
cp "$build/bin/zel3core" "$work/zel/bin/"
cp -P "$build"/lib/libZELdevice.so* "$work/zel/lib/" 2>/dev/null || true
cp -R "$work/html" "$work/zel/bin/static"
"$build/bin/zel3db" data-folder "$work/data" >/dev/null
cp -R packaging/install/. "$work/install/"
zel_port=$(free_port)
env -u ZEL_HID_SCENARIO APP_DATA_PATH="$work/data" APP_INSTALL_PATH="$work/install" APP_LIB_PATH="$work/applib" \
  WEB_SERVER_ADDRESS="127.0.0.1:$zel_port" ZEL_HID_SCENARIO="$PWD/packaging/sim_scenario.json" \
  taskset -c "$server_core" "$work/zel/bin/zel3core" >"$work/zel.out" 2>&1 </dev/null &
zel_pid=$!
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
  }
}
CONF
taskset -c "$nginx_core" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
nginx_pid=$!
pids+=($!)
wait_port "$zel_port"
wait_port "$nginx_port"

# load NAME PORT: sets rps, p50, p99, max (milliseconds) and prints wrk's lines.
to_ms() {  # wrk's "1.23ms", "820.00us", "1.02s"
  awk -v v="$1" 'BEGIN{
    if (v ~ /us$/) {sub(/us$/, "", v); printf "%.3f", v / 1000}
    else if (v ~ /ms$/) {sub(/ms$/, "", v); printf "%.3f", v}
    else if (v ~ /m$/) {sub(/m$/, "", v); printf "%.3f", v * 60000}
    else {sub(/s$/, "", v); printf "%.3f", v * 1000}}'
}
cpu_ticks() {  # processor time of a process so far, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}
load() {
  local out before after requests
  before=$(cpu_ticks "$4")
  out=$(taskset -c "$wrk_cores" wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2/index.html")
  echo "== $1 (127.0.0.1:$2, core $3)"
  echo "$out" | grep -E 'Latency|50%|90%|99%|requests in|Requests/sec|Socket errors|Non-2xx'
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  max=$(to_ms "$(echo "$out" | awk '$1 == "Latency" {print $4}')")
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | head -1)
  after=$(cpu_ticks "$4")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  cpu_us=$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN{printf "%.1f", t / hz * 1e6 / n}')
  echo "  processor time: $cpu_us us a request"
}
curl -sf "http://127.0.0.1:$zel_port/index.html" | cmp -s - "$page" || { echo "zel3core does not serve the page" >&2; exit 2; }
curl -sf "http://127.0.0.1:$nginx_port/index.html" | cmp -s - "$page" || { echo "nginx does not serve the page" >&2; exit 2; }

failed=
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  load nginx "$nginx_port" "$nginx_core" "$nginx_pid"
  n_rps=$rps n_p50=$p50 n_p99=$p99 n_max=$max n_cpu=$cpu_us
  load zel3core "$zel_port" "$server_core" "$zel_pid"
  z_rps=$rps z_p50=$p50 z_p99=$p99 z_max=$max z_errors=$errors z_cpu=$cpu_us

  echo "== zel3core / nginx, $connections connections: requests a second $(awk "BEGIN{printf \"%.2f\", $z_rps / $n_rps}")," \
    "p50 $(awk "BEGIN{printf \"%.2f\", $z_p50 / $n_p50}"), p99 $(awk "BEGIN{printf \"%.2f\", $z_p99 / $n_p99}")" \
    "(zel3core's slowest request $z_max ms, nginx's $n_max ms), processor time a request $(awk "BEGIN{printf \"%.2f\", $z_cpu / $n_cpu}")" \
    "($z_cpu us against $n_cpu us)"
  awk "BEGIN{exit !($z_rps < 0.8 * $n_rps)}" && { echo "goal missed: throughput below 0.8 of nginx's"; failed=1; }
  awk "BEGIN{exit !($z_p99 > 5 * $n_p99)}" && { echo "goal missed: p99 above 5 times nginx's"; failed=1; }
  awk "BEGIN{exit !($z_max > 1000)}" && { echo "goal missed: a request took over a second"; failed=1; }
  [ -n "$z_errors" ] && { echo "zel3core: $z_errors"; failed=1; }
done
[ -z "$failed" ] && echo "goals met"
[ -z "$failed" ]
