#!/usr/bin/env bash
# explain_rows on 1,000 mixed queries (target under 20 ms) and the one-time
# knowledge-base load (target under 10 ms), on the built-in entries and on a
# generated set of the full size. No peer tool does this, so the ratios are
# against the targets.
#   bench/explain.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
scripts/build dev explain-bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/bin/time -f '%M' -o "$out.rss" build/dev/bench/explain-bench \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$out" 2>/dev/null
/usr/bin/python3 - "$out" "$(cat "$out.rss")" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
targets = {"Load": 10.0, "ExplainRows1000": 20.0}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].removeprefix("BM_")
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    target = next(v for k, v in targets.items() if name.startswith(k))
    extra = ", ".join(f"{k}={b[k]:g}" for k in ("entries", "bytes", "matched") if k in b)
    print(f"{name:30s} median {ms:8.3f} ms  target {target:g} ms  ratio {ms / target:.3f}  {extra}")
print(f"peak memory of the benchmark process: {int(sys.argv[2]) / 1024:.1f} MiB")
PY
rm -f "$out.rss"
