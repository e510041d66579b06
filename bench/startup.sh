#!/usr/bin/env bash
# Start-up cost of a one-shot command, beside reference programs, in one run:
#   hyperfine wall times of varno --help, varno agent slot-info --help, /bin/true,
#   curl --version (a C HTTP client) and webhook -version (a small Go program);
#   callgrind instruction counts of the C and C++ ones (repeatable on a noisy machine);
#   and the ratios of varno to the references.
# Needs: scripts/install-deps --bench (hyperfine, valgrind, curl, webhook).
set -euo pipefail
cd "$(dirname "$0")/.."
VARNO=${VARNO:-build/varno}
[[ -x $VARNO ]] || { echo "build the program first (scripts/build)" >&2; exit 1; }
for tool in hyperfine valgrind curl webhook; do
  command -v $tool >/dev/null || { echo "missing $tool: scripts/install-deps --bench" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$out/h.json" \
  -n "varno --help" "$VARNO --help" \
  -n "varno agent slot-info --help" "$VARNO agent slot-info --help" \
  -n "/bin/true" "/bin/true" \
  -n "curl --version" "curl --version" \
  -n "webhook -version" "webhook -version" >/dev/null 2>&1

count() {  # instructions executed by one run of the command
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$@" >/dev/null 2>"$out/cg.err"
  grep -Eo 'Collected : [0-9]+' "$out/cg.err" | grep -Eo '[0-9]+'
}
ir_help=$(count "$VARNO" --help)
ir_slot=$(count "$VARNO" agent slot-info --help)
ir_true=$(count /bin/true)
ir_curl=$(count curl --version)

python3 - "$out/h.json" "$ir_help" "$ir_slot" "$ir_true" "$ir_curl" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ir = dict(zip(["varno --help", "varno agent slot-info --help", "/bin/true", "curl --version"],
              map(int, sys.argv[2:6])))
print(f"{'command':32} {'median ms':>10} {'mean ms':>9} {'instructions':>14}")
for name, r in res.items():
    i = f"{ir[name]:,}" if name in ir else "-"
    print(f"{name:32} {r['median']*1e3:10.3f} {r['mean']*1e3:9.3f} {i:>14}")
v = res["varno --help"]["median"]
print()
for ref in ["/bin/true", "curl --version", "webhook -version"]:
    print(f"varno --help / {ref:18} time {v / res[ref]['median']:6.2f}x")
for ref in ["/bin/true", "curl --version"]:
    print(f"varno --help / {ref:18} instructions {ir['varno --help'] / ir[ref]:8.2f}x")
PY
