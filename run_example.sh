#!/usr/bin/env bash
# Builds torva, writes the bundled example study (once) and runs an analysis on it.
set -euo pipefail
cd "$(dirname "$0")"

# A build folder of its own, without the tests: sharing build/ with run_tests.sh would
# reconfigure and rebuild everything at each switch.
BUILD="${TORVA_BUILD_DIR:-build-example}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target torva torva_make_study

STUDY=example
if [ ! -f "$STUDY/arguments.txt" ]; then
  "$BUILD/tools/torva_make_study" --out "$PWD/$STUDY" > "$STUDY.arguments.tmp"
  mv "$STUDY.arguments.tmp" "$STUDY/arguments.txt"
fi
# shellcheck disable=SC2046
"$BUILD/host/torva" $(cat "$STUDY/arguments.txt")
OUT=$(awk '{print $11}' "$STUDY/arguments.txt")
echo
echo "Results: $OUT (list in $OUT/OutputFilenames.txt, run log in $OUT/TORVA_run_log.txt)"
