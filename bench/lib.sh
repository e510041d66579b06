# Sourced by the benchmarks: a scratch folder ($out) and background processes (pids+=) that are
# both gone at exit, a free loopback port, and waiting until a server answers.
out=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Polls until something answers on the port at the path (default /healthz), at most 5 s.
wait_ready() {  # port [path]
  for _ in $(seq 1 500); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1${2:-/healthz}" && return 0
    sleep 0.01
  done
  echo "nothing answers on port $1" >&2
  return 1
}
