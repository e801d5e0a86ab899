# Sourced by the benchmarks (from the repository root, with BUILD set).
# bench_setup NAME TARGET...: configures and builds the targets in $BUILD (Release), and sets
# WORK to TORVA_BENCH_DIR (created, kept) or to a fresh /tmp/torva_NAME_XXXXXX removed when the
# script exits.
bench_setup() {
  local name=$1
  shift
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j2 --target "$@" >/dev/null
  if [ -n "${TORVA_BENCH_DIR:-}" ]; then
    WORK="$TORVA_BENCH_DIR"
    mkdir -p "$WORK"
  else
    WORK=$(mktemp -d "/tmp/torva_${name}_XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
  fi
}
