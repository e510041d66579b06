#!/usr/bin/env bash
# Event intake of the dispatcher beside nginx, in one run: wrk POSTs a plain (non-command)
# "issue_comment" event to the dispatcher's /wakeup and the same body to an nginx that answers
# 200 on loopback, and the script prints requests per second, p99 latency and the ratios.
# During each run IDLE connections (bench/hold_idle.py) sit open on the server without sending
# anything, and the server's threads and resident memory (from /proc, nginx's master and
# workers together) are taken halfway through the run, and the CPU time it spent per request
# over the run (a figure that holds up better than throughput on a machine with other load).
#
#   bench/intake.sh                     `varno dispatcher run` (VARNO, default build/varno) on a
#                                       free port; nginx also plays the relay it registers with
#   DISPATCHER_CMD='cmd --port {port}' bench/intake.sh
#                                       any command that serves /wakeup on 127.0.0.1:{port}
# Settings: DURATION (wrk -d in seconds, default 5s), THREADS (2), CONNECTIONS (16),
# IDLE (2000), ROUNDS (3), VARNO.
# The two servers take turns, ROUNDS times: on a small shared machine one run of either can be
# a quarter off (the host's load changes from second to second), so each round is printed and
# the ratios are those of the medians.
# Needs: wrk, nginx, curl, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
VARNO=${VARNO:-build/varno}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
IDLE=${IDLE:-2000}
ROUNDS=${ROUNDS:-3}
seconds=${DURATION%s}
for tool in wrk nginx curl python3; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

source bench/lib.sh

# nginx in the foreground with a throw-away prefix, killed at the end.
nginx_port=$(free_port)
mkdir -p "$out/nginx/logs"
cat >"$out/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $out/nginx/nginx.pid;
error_log $out/nginx/logs/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $out/nginx/body;
  proxy_temp_path $out/nginx/proxy;
  fastcgi_temp_path $out/nginx/fastcgi;
  uwsgi_temp_path $out/nginx/uwsgi;
  scgi_temp_path $out/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
EOF
nginx -p "$out/nginx" -c "$out/nginx/nginx.conf" -e "$out/nginx/logs/error.log" &
pids+=($!)
nginx_pid=$!

if [[ -z ${DISPATCHER_CMD:-} ]]; then
  [[ -x $VARNO ]] || { echo "build the program first (scripts/build)" >&2; exit 1; }
  # No state file and an empty home: nothing of the operator's is read or written.
  export HOME=$out VARNO_CREDENTIALS_PATH=$out/credentials.json FORGEJO_TOKEN=bench
  # The idle connections all come from 127.0.0.1: they may take as many places as nginx gives.
  DISPATCHER_CMD="$VARNO dispatcher run --port {port} --relay http://127.0.0.1:$nginx_port
    --slot varno-slot-1=http://127.0.0.1:$nginx_port --state-file=
    --max-conns-per-peer $((IDLE + CONNECTIONS + 64))"
fi
disp_port=$(free_port)
${DISPATCHER_CMD//\{port\}/$disp_port} >"$out/dispatcher.out" 2>"$out/dispatcher.err" &
pids+=($!)
disp_pid=$!

wait_ready "$nginx_port"
wait_ready "$disp_port"

cat >"$out/post.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","repo":"owner/repo","issue":1,"title":"Bench","user":"bench","comment":"an ordinary comment without a command"}'
EOF

# Threads and resident kB of a process and its children.
usage() {  # pid
  local threads=0 rss=0 p t r
  for p in $1 $(pgrep -P "$1" || true); do
    t=$(awk '/^Threads:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    threads=$((threads + ${t:-0}))
    rss=$((rss + ${r:-0}))
  done
  echo "$threads $rss"
}

# CPU time (clock ticks, user and system) of a process and its children.
cpu_ticks() {  # pid
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

run() {  # name port pid
  python3 bench/hold_idle.py "$2" "$IDLE" $((seconds + 3)) >"$out/$1.idle" &
  local holder=$!
  for _ in $(seq 1 600); do
    grep -q '^open' "$out/$1.idle" && break
    sleep 0.05
  done
  wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -s "$out/post.lua" \
    "http://127.0.0.1:$2/wakeup" >"$out/$1.txt" &
  local driver=$! before
  before=$(cpu_ticks "$3")
  sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 }')"
  usage "$3" >"$out/$1.usage"
  wait "$driver"
  echo $(($(cpu_ticks "$3") - before)) "$(getconf CLK_TCK)" >"$out/$1.cpu"
  wait "$holder"
}
for round in $(seq 1 "$ROUNDS"); do
  run "nginx.$round" "$nginx_port" "$nginx_pid"
  run "dispatcher.$round" "$disp_port" "$disp_pid"
done

python3 - "$out" "$ROUNDS" <<'PY'
import re, statistics, sys

def parse(base):
    text = open(base + ".txt").read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
    p99 = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    sockerr = re.search(r"Socket errors: (.*)", text)
    threads, rss = (int(x) for x in open(base + ".usage").read().split())
    ticks, hz = (int(x) for x in open(base + ".cpu").read().split())
    total = int(re.search(r"(\d+) requests in", text).group(1))
    idle = open(base + ".idle").read()
    opened = re.search(r"open (\d+)", idle)
    still = re.search(r"still open (\d+)", idle)
    return dict(rps=rps, p99=p99, errs=int(errors.group(1)) if errors else 0,
                sockerr=sockerr.group(1) if sockerr else "", threads=threads, rss=rss / 1024,
                cpu=ticks / hz / max(total, 1) * 1e6,
                idle=f"{still.group(1) if still else '?'}/{opened.group(1) if opened else '?'}")

out, rounds = sys.argv[1], int(sys.argv[2])
runs = {name: [parse(f"{out}/{name}.{r}") for r in range(1, rounds + 1)]
        for name in ("dispatcher", "nginx")}
print(f"{'server':14} {'requests/s':>12} {'p99 ms':>9} {'non-2xx':>8} {'CPU us/req':>11} "
      f"{'threads':>8} {'RSS MiB':>8} {'idle kept':>10}")
for r in range(rounds):
    for name in ("dispatcher", "nginx"):
        x = runs[name][r]
        print(f"{name + ' ' + str(r + 1):14} {x['rps']:12.0f} {x['p99']:9.3f} {x['errs']:8d} "
              f"{x['cpu']:11.1f} {x['threads']:8d} {x['rss']:8.1f} {x['idle']:>10}")
        if x["sockerr"]:
            print(f"  socket errors: {x['sockerr']}")
med = {name: {k: statistics.median(x[k] for x in runs[name]) for k in ("rps", "p99", "cpu")}
       for name in runs}
d, n = med["dispatcher"], med["nginx"]
print()
print(f"medians of {rounds} rounds: dispatcher {d['rps']:.0f} requests/s, p99 {d['p99']:.3f} ms; "
      f"nginx {n['rps']:.0f} requests/s, p99 {n['p99']:.3f} ms")
print(f"throughput dispatcher/nginx {d['rps'] / n['rps']:6.2f}x")
print(f"p99 latency dispatcher/nginx {d['p99'] / n['p99']:6.2f}x")
print(f"CPU per request dispatcher/nginx {d['cpu'] / n['cpu']:6.2f}x (steadier on a busy machine)")
PY
