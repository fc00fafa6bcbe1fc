# Sourced by the benchmark scripts (after cd to the project root).
bench_dir=${BENCH_DIR:-/tmp/brumlet-bench}

# generated_tree PATH FILES SEED [gen-tree options]: makes the tree once and
# reuses it afterwards, so repeated runs measure a warm cache. The tree is
# written beside PATH and moved into place when complete, so a run that was
# interrupted while generating leaves nothing that a later run would reuse.
generated_tree() {
  local path=$1
  shift
  [ -d "$path" ] && return 0
  rm -rf "$path.partial"
  mkdir -p "$(dirname "$path")"
  build/dev/bench/gen-tree "$path.partial" "$@"
  mv "$path.partial" "$path"
}
