#!/usr/bin/env bash
# `varno ci logs --task N --logs` on a 50 MiB task log beside the shell pipeline it replaces,
# `kubectl exec … -- cat <path> | zstd -d --stdout -`, with the same fake kubectl (a script that
# plays the Forgejo pod's `cat` from a local directory) and the real zstd, in one run:
#   hyperfine wall times of both, their ratio (target: varno within 1.2x of the pipeline),
#   and the peak resident memory of each (/usr/bin/time -v, largest process of the tree).
# A single task's log needs no Forgejo API call, so no forge is started: --host names a closed
# loopback port, and a request would make the command fail.
# Needs: hyperfine, zstd, python3, GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."
VARNO=$(realpath "${VARNO:-build/varno}")
[[ -x $VARNO ]] || { echo "build the program first (scripts/build)" >&2; exit 1; }
for tool in hyperfine zstd python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
MIB=${MIB:-50}
TASK=1326
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A CI-like log: timestamps, step names, compiler lines with varying paths and hashes.
python3 - "$out/log.txt" "$MIB" <<'PY'
import random, sys
random.seed(7)
size = int(sys.argv[2]) << 20
steps = ["checkout", "configure", "build", "test", "lint", "package"]
with open(sys.argv[1], "w") as f:
    n = 0
    while n < size:
        line = (f"2026-03-01T10:{random.randrange(60):02d}:{random.randrange(60):02d}."
                f"{random.randrange(1000):03d}Z [{random.choice(steps)}] "
                f"\x1b[32mok\x1b[0m src/mod{random.randrange(500)}/file{random.randrange(9000)}.cpp "
                f"{random.getrandbits(64):016x} {random.randrange(10**6)} ms\n")
        f.write(line)
        n += len(line)
PY
path=/data/gitea/actions_log/o/r/$(printf %02x $((TASK % 256)))/$TASK.log.zst
mkdir -p "$out/pod$(dirname "$path")" "$out/bin"
zstd -q -f "$out/log.txt" -o "$out/pod$path"

cat >"$out/bin/kubectl" <<EOF
#!/bin/sh
for last in "\$@"; do :; done
exec cat "$out/pod\$last"
EOF
chmod +x "$out/bin/kubectl"
export PATH="$out/bin:$PATH" FORGEJO_TOKEN=bench

varno_cmd="$VARNO ci logs --task $TASK --logs --host 127.0.0.1:1 --repo o/r"
pipe_cmd="kubectl exec -n dev deployment/forgejo -c forgejo -- cat $path | zstd -d --stdout -"

# Both must print the log exactly.
cmp <($varno_cmd) "$out/log.txt"
cmp <(sh -c "$pipe_cmd") "$out/log.txt"

hyperfine --warmup 2 --runs "${RUNS:-15}" --export-json "$out/h.json" \
  -n varno "$varno_cmd" -n pipeline "$pipe_cmd" >/dev/null 2>&1

peak() {  # largest resident set of the command's process tree, KiB
  /usr/bin/time -v sh -c "$1 >/dev/null" 2>&1 | awk -F': ' '/Maximum resident/ {print $2}'
}
mem_varno=$(peak "$varno_cmd")
mem_pipe=$(peak "$pipe_cmd")

python3 - "$out/h.json" "$mem_varno" "$mem_pipe" "$(stat -c %s "$out/log.txt")" \
  "$(stat -c %s "$out/pod$path")" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mem = {"varno": int(sys.argv[2]), "pipeline": int(sys.argv[3])}
print(f"log: {int(sys.argv[4]) / 2**20:.1f} MiB, compressed {int(sys.argv[5]) / 2**20:.1f} MiB")
print(f"{'command':10} {'median ms':>10} {'mean ms':>9} {'stddev ms':>10} {'peak RSS MiB':>13}")
for name in ["varno", "pipeline"]:
    r = res[name]
    print(f"{name:10} {r['median']*1e3:10.1f} {r['mean']*1e3:9.1f} {r['stddev']*1e3:10.1f} "
          f"{mem[name] / 1024:13.1f}")
ratio = res["varno"]["median"] / res["pipeline"]["median"]
print(f"\nvarno / pipeline: time {ratio:.2f}x (target 1.20x), "
      f"peak memory {mem['varno'] / mem['pipeline']:.1f}x")
PY
