#!/usr/bin/env bash
# The relay beside nginx, in one run:
#
#   intake    wrk POSTs a signed "issue_comment" webhook to the relay's /forgejo and the same body
#             to an nginx that answers 200 on loopback; requests per second, p99 latency, ratios.
#             One registration wants every webhook (its target refuses connections, so that the
#             run is the intake's alone): each 200 waits for its webhook's commit to the store
#             (--store in the run's folder, flushed to the disk; webhooks arriving together share
#             a commit), and the run prints the commits per webhook.
#   replicas  with STORE=postgres, also two relays on one database, each fed by a wrk of its own
#             (half the connections and threads each, bodies of their own) at the same time: the
#             two replicas' intake together beside nginx's.
#   delivery  two registrations whose targets are down while wrk feeds webhooks for DURATION, so
#             that all of them wait in the store; then an nginx comes up as both targets, they
#             register again, and the time until nginx has logged every delivery of every
#             accepted webhook gives deliveries per second from the store, beside wrk driving
#             nginx with one connection per target (the relay also keeps one connection per
#             target, in order, with up to --pipeline deliveries in flight on it). wrk does not
#             count the requests still in flight when it stops, so a few more deliveries than
#             "of" may arrive.
#
# Durable intake is bounded by the webhooks in flight over the time a commit and its flush take:
# with 16 connections and a quarter-millisecond flush no relay passes 64,000 webhooks/s, however
# little each costs. So the intake rounds run with CONNECTIONS senders (as a forge with many
# hooks and workers sends, and the relay's groups fill), the same number for nginx; one more
# pair of runs at LOW_CONNECTIONS shows what a handful of senders sees.
#
# Settings: DURATION (wrk -d, default 5s), THREADS (2), CONNECTIONS (128), LOW_CONNECTIONS (16;
# 0 for none), ROUNDS (intake runs
# of each server, taking turns, default 3; the ratios are those of the medians), FEED_CONNECTIONS
# (wrk's connections feeding the delivery run, default 16), QUEUE (relay --max-waiting, per
# target, for the delivery run, default 1000000), BODIES (distinct signed webhooks, default 400000: past them wrk
# repeats bodies, which the relay then takes as already accepted), VARNO (default build/varno),
# STORE (sqlite, the default: a file in the run's folder; or postgres: a PostgreSQL server of the
# run's own, initdb into a scratch folder and served on a Unix socket there, fsync on, a database
# of its own for each relay run), CPUS (e.g. 0,1: every process of the run, database included,
# on those cores; default: no pinning).
# Needs: wrk, nginx, curl, python3 (and PostgreSQL's server programs for STORE=postgres).
# Everything listens on 127.0.0.1 (or a Unix socket) and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n ${CPUS:-} && -z ${BENCH_PINNED:-} ]]; then
  BENCH_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi
STORE=${STORE:-sqlite}
[[ $STORE == sqlite || $STORE == postgres ]] || { echo "STORE is sqlite or postgres" >&2; exit 2; }
VARNO=${VARNO:-build/varno}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-128}
LOW_CONNECTIONS=${LOW_CONNECTIONS:-16}
ROUNDS=${ROUNDS:-3}
QUEUE=${QUEUE:-1000000}
for tool in wrk nginx curl python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -x $VARNO ]] || { echo "build the program first (scripts/build)" >&2; exit 1; }

source bench/lib.sh
now_ms() { date +%s%3N; }

# STORE=postgres: a server of this run's own. PostgreSQL refuses to run as root, so as root its
# programs run as Debian's postgres account, in a folder handed to it.
if [[ $STORE == postgres ]]; then
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [[ -x $pg_bin/pg_ctl ]] || { echo "missing PostgreSQL (scripts/install-deps)" >&2; exit 1; }
  pg_dir=$(mktemp -d)
  as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
  [[ $(id -u) -eq 0 ]] && chown postgres: "$pg_dir"
  pg_stop() {
    as_pg "$pg_bin/pg_ctl" stop -w -m fast -D "$pg_dir/data" >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
  }
  trap 'pg_stop; cleanup' EXIT
  LC_ALL=C as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U varno --auth=trust -E UTF8 >/dev/null
  LC_ALL=C as_pg "$pg_bin/pg_ctl" start -w -D "$pg_dir/data" -l "$pg_dir/server.log" \
    -o "-k $pg_dir -c listen_addresses='' -c max_connections=100" >/dev/null
fi
# The --store of a relay run: a file of its own, or a database of its own (several relays given
# the same one share it).
new_store() {
  if [[ $STORE == postgres ]]; then
    local name=bench_$(date +%s%N)
    "$pg_bin/psql" -X -q -h "$pg_dir" -U varno -d postgres -c "CREATE DATABASE $name" >/dev/null
    echo "host=$pg_dir dbname=$name user=varno"
  else
    echo "$out/relay-$(free_port).db"
  fi
}

# nginx: one server answering 200 to everything; deliveries are counted in its access log.
nginx_port=$(free_port)
mkdir -p "$out/nginx/logs"
printf '%s\n' \
  "worker_processes 1;" \
  "daemon off;" \
  "pid $out/nginx/nginx.pid;" \
  "error_log $out/nginx/logs/error.log warn;" \
  "events { worker_connections 1024; }" \
  "http {" \
  "  log_format plain '\$request_uri';" \
  "  client_body_temp_path $out/nginx/body;" \
  "  proxy_temp_path $out/nginx/proxy;" \
  "  fastcgi_temp_path $out/nginx/fastcgi;" \
  "  uwsgi_temp_path $out/nginx/uwsgi;" \
  "  scgi_temp_path $out/nginx/scgi;" \
  "  server {" \
  "    listen 127.0.0.1:$nginx_port;" \
  "    access_log off;" \
  "    location / { return 200; }" \
  "    location /target1/ { access_log $out/nginx/deliveries.log plain; return 200; }" \
  "    location /target2/ { access_log $out/nginx/deliveries.log plain; return 200; }" \
  "  }" \
  "}" >"$out/nginx/nginx.conf"
nginx -p "$out/nginx" -c "$out/nginx/nginx.conf" -e "$out/nginx/logs/error.log" &
pids+=($!)
wait_ready "$nginx_port" /

# Signed webhook bodies, as wrk sends them. The relay takes a body it has already accepted only
# once, so every request carries a body of its own: each wrk thread counts through its share of
# BODIES comments, whose signatures are computed here (the comment number is the only change).
BODIES=${BODIES:-400000}
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$out/secret"
chmod 600 "$out/secret"
python3 - "$out/secret" "$BODIES" "$THREADS" >"$out/post.lua" <<'PY'
import hmac, hashlib, sys
secret = open(sys.argv[1], "rb").read().strip()
n, threads = int(sys.argv[2]), int(sys.argv[3])
head = '{"action":"created","issue":{"number":7,"title":"Bench"},"comment":{"body":"an ordinary comment '
tail = '","user":{"login":"bench"}},"repository":{"full_name":"acme/widgets"},"sender":{"login":"bench"}}'
print('local head = %r' % head)
print('local tail = %r' % tail)
print('local sigs = {')
for i in range(n):
    body = (head + str(i) + tail).encode()
    print('"%s",' % hmac.new(secret, body, hashlib.sha256).hexdigest())
print('}')
print("""
-- Arguments after --: PART PARTS THREADS, when several wrk processes share the bodies (each
-- takes every PARTS-th share); by default one wrk of %d threads takes them all.
local threads, nextId = %d, 0
function setup(thread)
  thread:set("tid", nextId)
  nextId = nextId + 1
end
local part, parts = 0, 1
function init(args)
  part = tonumber(args[1]) or 0
  parts = tonumber(args[2]) or 1
  threads = tonumber(args[3]) or threads
end
local i = -1
function request()
  if i < 0 then i = tid * parts + part end
  local k = i %% #sigs
  i = i + threads * parts
  return wrk.format("POST", nil, {
    ["Content-Type"] = "application/json",
    ["X-Forgejo-Event"] = "issue_comment",
    ["X-Forgejo-Signature"] = sigs[k + 1],
  }, head .. k .. tail)
end
""" % (threads, threads))
PY

start_relay() {  # port queue-size [store]
  local store=${3:-$(new_store)}
  "$VARNO" relay run --host 127.0.0.1 --port "$1" --secret-file "$out/secret" --state-file "" \
    --store "$store" --max-waiting "$2" 2>>"$out/relay.err" &
  pids+=($!)
  wait_ready "$1" /healthz
}

wrk_run() {  # name url connections
  wrk --latency -t"$THREADS" -c"$3" -d"$DURATION" -s "$out/post.lua" "$2" >"$out/$1.txt"
}

# ---- intake ---------------------------------------------------------------------------------
# The servers take turns, ROUNDS times (one run of either can be a quarter off on a small
# shared machine); each round has a relay (and replicas) of its own, which has accepted none of
# the bodies yet.
register_refusing() {  # relay-port
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"repo\":\"acme/widgets\",\"url\":\"http://127.0.0.1:$refusing_port/wakeup\"}" \
    "http://127.0.0.1:$1/register"
}
refusing_port=$(free_port)
for round in $(seq 1 "$ROUNDS"); do
  wrk_run "nginx.$round" "http://127.0.0.1:$nginx_port/forgejo" "$CONNECTIONS"
  relay_port=$(free_port)
  start_relay "$relay_port" 1000000
  register_refusing "$relay_port"
  wrk_run "relay.$round" "http://127.0.0.1:$relay_port/forgejo" "$CONNECTIONS"
  curl -sf "http://127.0.0.1:$relay_port/metrics" >"$out/relay.$round.metrics" || true
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
  [[ $STORE == postgres ]] || continue
  # Two replicas on one database: the registration made at the first reaches the second within
  # its next reading of the store (a second).
  store=$(new_store)
  replica_ports=($(free_port) $(free_port))
  for p in "${replica_ports[@]}"; do start_relay "$p" 1000000 "$store"; done
  register_refusing "${replica_ports[0]}"
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:${replica_ports[1]}/registrations" | grep -q "$refusing_port" && break
    sleep 0.05
  done
  half_threads=$(((THREADS + 1) / 2))
  half_conns=$(((CONNECTIONS + 1) / 2))
  for k in 0 1; do
    wrk --latency -t"$half_threads" -c"$half_conns" -d"$DURATION" -s "$out/post.lua" \
      "http://127.0.0.1:${replica_ports[k]}/forgejo" -- "$k" 2 "$half_threads" \
      >"$out/replicas.$round.$k.txt" &
    wrk_pids[k]=$!
  done
  wait "${wrk_pids[@]}"
  kill "${pids[-1]}" "${pids[-2]}"
  wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
done

if ((LOW_CONNECTIONS > 0)); then
  wrk_run nginx.low "http://127.0.0.1:$nginx_port/forgejo" "$LOW_CONNECTIONS"
  relay_port=$(free_port)
  start_relay "$relay_port" 1000000
  register_refusing "$relay_port"
  wrk_run relay.low "http://127.0.0.1:$relay_port/forgejo" "$LOW_CONNECTIONS"
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
fi

# ---- delivery -------------------------------------------------------------------------------
# Deliveries from the store: the two registrations' targets are down (nothing listens on their
# port) while wrk feeds the relay, so every webhook is queued in the store; then an nginx comes
# up on that port and the targets register again, which makes their queues due at once. The
# clock runs from then until nginx has logged every delivery of every accepted webhook.
target_port=$(free_port)
relay2_port=$(free_port)
start_relay "$relay2_port" "$QUEUE"
register_targets() {
  for t in 1 2; do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
      -d "{\"repo\":\"acme/widgets\",\"url\":\"http://127.0.0.1:$target_port/target$t/wakeup\"}" \
      "http://127.0.0.1:$relay2_port/register"
  done
}
register_targets
wrk_run feed "http://127.0.0.1:$relay2_port/forgejo" "${FEED_CONNECTIONS:-16}"
accepted=$(python3 -c '
import re, sys
t = open(sys.argv[1]).read()
total = int(re.search(r"(\d+) requests in", t).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(total - (int(bad.group(1)) if bad else 0))' "$out/feed.txt")
want=$((accepted * 2))
mkdir -p "$out/targets/logs"
sed -e "s|127.0.0.1:$nginx_port|127.0.0.1:$target_port|" -e "s|$out/nginx/|$out/targets/|g" \
  -e "s|$out/nginx.pid|$out/targets.pid|" "$out/nginx/nginx.conf" >"$out/targets/nginx.conf"
: >"$out/targets/deliveries.log"
nginx -p "$out/targets" -c "$out/targets/nginx.conf" -e "$out/targets/logs/error.log" &
pids+=($!)
wait_ready "$target_port" /
now_ms >"$out/first"
register_targets
# Deliveries a full queue made dead letters (logged a line per commit) never arrive: the wait
# does not count them (nor should it come to that at the default QUEUE).
dropped() {
  { grep -o "its [0-9]* oldest delivery" "$out/relay.err" || true; } | awk '{n += $2} END {print n + 0}'
}
deadline=$(($(now_ms) + 300000))
while (($(wc -l <"$out/targets/deliveries.log") < want - $(dropped))); do
  (($(now_ms) < deadline)) || { echo "deliveries did not finish within 300 s" >&2; break; }
  sleep 0.01
done
start=$(cat "$out/first" 2>/dev/null || now_ms)
elapsed=$(($(now_ms) - start))
delivered=$(wc -l <"$out/targets/deliveries.log")
lost=$(dropped)
# The reference: nginx driven by one connection per target.
wrk --latency -t2 -c2 -d"$DURATION" -s "$out/post.lua" "http://127.0.0.1:$nginx_port/x" >"$out/nginx2.txt"

python3 -c '
import re, sys
out, accepted, delivered, elapsed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
lost = int(sys.argv[5])

def parse(path):
    text = open(path).read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
    p99 = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return rps, p99, int(errors.group(1)) if errors else 0

import os, statistics
rounds, store, conns, low = int(sys.argv[6]), sys.argv[7], sys.argv[8], sys.argv[9]
names = ["relay", "nginx"]
runs = {name: [parse(f"{out}/{name}.{i}.txt") for i in range(1, rounds + 1)] for name in names}
if os.path.exists(f"{out}/replicas.1.0.txt"):
    # Two wrk processes at once, one per replica: their requests together, the worse p99.
    names.insert(1, "replicas")
    runs["replicas"] = []
    for i in range(1, rounds + 1):
        a, b = (parse(f"{out}/replicas.{i}.{k}.txt") for k in (0, 1))
        runs["replicas"].append((a[0] + b[0], max(a[1], b[1]), a[2] + b[2]))
what = "SQLite" if store == "sqlite" else "PostgreSQL"
print(f"webhook intake (signed issue_comment, one registration wants it: every 200 committed to "
      f"{what})")
print("  %-10s %12s %9s %8s" % ("server", "requests/s", "p99 ms", "non-2xx"))
for i in range(rounds):
    for name in names:
        rps, p99, errs = runs[name][i]
        label = "%s %d" % (name, i + 1)
        print(f"  {label:10} {rps:12.0f} {p99:9.3f} {errs:8d}")
med = {name: [statistics.median(x[k] for x in runs[name]) for k in (0, 1)] for name in names}
r, n = med["relay"], med["nginx"]
print(f"  medians of {rounds} rounds: relay {r[0]:.0f} requests/s, p99 {r[1]:.3f} ms; "
      f"nginx {n[0]:.0f} requests/s, p99 {n[1]:.3f} ms")
print(f"  throughput relay/nginx  {r[0] / n[0]:6.2f}x   ({conns} connections)")
print(f"  p99 latency relay/nginx {r[1] / n[1]:6.2f}x")
if os.path.exists(f"{out}/relay.low.txt"):
    lr, ln = parse(f"{out}/relay.low.txt"), parse(f"{out}/nginx.low.txt")
    print(f"  with {low} connections: relay {lr[0]:.0f} requests/s, p99 {lr[1]:.3f} ms; nginx "
          f"{ln[0]:.0f} requests/s, p99 {ln[1]:.3f} ms: {lr[0] / ln[0]:.2f}x, p99 {lr[1] / ln[1]:.2f}x")
if "replicas" in med:
    two = med["replicas"]
    print(f"  two replicas on one database: {two[0]:.0f} requests/s together, p99 {two[1]:.3f} ms; "
          f"replicas/nginx {two[0] / n[0]:.2f}x")
def metric(path, name):
    try:
        for line in open(path):
            if line.startswith(name + " "):
                return float(line.split()[1])
    except OSError:
        pass
    return 0.0
for i in range(1, rounds + 1):
    commits = metric(f"{out}/relay.{i}.metrics", "varno_store_commits_total")
    hooks = metric(f"{out}/relay.{i}.metrics", "varno_store_webhooks_total")
    flushes = metric(f"{out}/relay.{i}.metrics", "varno_store_flushes_total")
    if hooks:
        print(f"  relay {i}: {hooks:.0f} webhooks in {commits:.0f} commits and {flushes:.0f} flushes: "
              f"{commits / hooks:.3f} commits and {flushes / hooks:.3f} flushes per webhook")
print()
n2 = parse(out + "/nginx2.txt")
rate = delivered / (elapsed / 1000.0)
print("delivery to two registrations (nginx targets)")
print(f"  webhooks accepted {accepted}, deliveries {delivered} of {2 * accepted} in {elapsed} ms"
      f" ({lost} dead letters of a full queue)")
print(f"  relay deliveries/s          {rate:10.0f}")
print(f"  nginx requests/s (2 conns)  {n2[0]:10.0f}")
print(f"  deliveries relay/nginx      {rate / n2[0]:6.2f}x")
' "$out" "$accepted" "$delivered" "$elapsed" "$lost" "$ROUNDS" "$STORE" "$CONNECTIONS" \
  "$LOW_CONNECTIONS"

# ---- memory under large bodies ----------------------------------------------------------------
# 32 clients each send a signed 4 MiB webhook at once; the relay's peak resident memory (VmHWM)
# shows the body budget at work (what does not fit is answered 503 with Retry-After).
relay3_port=$(free_port)
start_relay "$relay3_port" 1024
relay3_pid=${pids[-1]}
python3 - "$relay3_port" "$out/secret" "$relay3_pid" <<'PY'
import hashlib, hmac, http.client, sys, threading
port, secret, pid = int(sys.argv[1]), open(sys.argv[2], "rb").read().strip(), sys.argv[3]
def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
start = hwm()
statuses = []
lock = threading.Lock()
def client(i):
    body = ('{"action":"created","issue":{"number":%d,"title":"Big","body":"%s"},'
            '"comment":{"body":"/claude go","user":{"login":"bench"}},'
            '"repository":{"full_name":"acme/widgets"}}' % (i + 1, "x" * (4 * 1024 * 1024 - 200))).encode()
    sig = hmac.new(secret, body, hashlib.sha256).hexdigest()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/forgejo", body, {"Content-Type": "application/json",
              "X-Forgejo-Event": "issue_comment", "X-Forgejo-Signature": sig})
    try:
        r = c.getresponse()
        r.read()
        status = r.status
    except OSError as e:
        status = type(e).__name__
    with lock:
        statuses.append(status)
threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print()
print("memory: 32 clients each sending a signed 4 MiB webhook at once")
others = sorted(s for s in statuses if s not in (200, 503))
print(f"  answers: {statuses.count(200)} x 200, {statuses.count(503)} x 503 (Retry-After), others {others or 'none'}")
print(f"  relay peak RSS {hwm()} MiB (at start {start} MiB; goal < 64 MiB)")
PY
