# Sourced by the benchmark scripts (after cd to the project root).
bench_dir=${BENCH_DIR:-/tmp/brumlet-bench}

# generated_tree PATH FILES SEED [gen-tree options]: makes the tree once and
# reuses it afterwards, so repeated runs measure a warm cache.
generated_tree() {
  local path=$1
  shift
  [ -d "$path" ] || build/dev/bench/gen-tree "$path" "$@"
}
