#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz/ (TORVA_FUZZ_BUILD_DIR chooses
# another folder) and runs each for SECONDS (default 60) from its seed corpus in
# fuzz/corpus/<target>/, the seeds copied into a scratch folder so the repository is not
# touched. A crash, a sanitizer report, a leak, an input slower than 1 s or one that asks for
# more than 100 MB fails the run; its input is kept in the build folder (fuzz-artifacts/).
# The mutations follow a fixed seed (TORVA_FUZZ_SEED, default 1), so a run repeats the inputs
# of the same run elsewhere and a failure can be reproduced; TORVA_FUZZ_SEED=0 draws a new
# seed each run, for exploring beyond them.
# Usage: bash fuzz/run_fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(timepoints design constraints volume imagelist table)
BUILD="${TORVA_FUZZ_BUILD_DIR:-build-fuzz}"

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTORVA_FUZZ=ON -DTORVA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d /tmp/torva_fuzz_XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$BUILD/fuzz-artifacts"
passed=0; failed=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  cp fuzz/corpus/"$t"/* "$scratch/$t/"
  log="$BUILD/fuzz-artifacts/$t.log"
  if "$BUILD/fuzz/fuzz_$t" -seed="${TORVA_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=1 -malloc_limit_mb=100 \
       -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
       -artifact_prefix="$BUILD/fuzz-artifacts/$t-" "$scratch/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} executions in ${seconds} s, no fault"
    passed=$((passed + 1))
  else
    echo "fuzz_$t: FAULT (see $log)"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
