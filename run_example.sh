#!/usr/bin/env bash
# Builds torva, writes the bundled example study (once, as raw volumes and as NIfTI) and
# analyses both.
set -euo pipefail
cd "$(dirname "$0")"

# A build folder of its own, without the tests: sharing build/ with run_tests.sh would
# reconfigure and rebuild everything at each switch.
BUILD="${TORVA_BUILD_DIR:-build-example}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target torva torva_make_study

# example/: headerless raw volumes; example_nifti/: the same study as NIfTI (.nii.gz).
for STUDY in example example_nifti; do
  if [ ! -f "$STUDY/arguments.txt" ]; then
    extra=()
    [ "$STUDY" = example_nifti ] && extra=(--nifti)
    "$BUILD/tools/torva_make_study" --out "$PWD/$STUDY" "${extra[@]}" > "$STUDY.arguments.tmp"
    mv "$STUDY.arguments.tmp" "$STUDY/arguments.txt"
  fi
  # shellcheck disable=SC2046
  "$BUILD/host/torva" $(cat "$STUDY/arguments.txt")
done

echo
for STUDY in example example_nifti; do
  OUT=$(awk '{print $11}' "$STUDY/arguments.txt")
  echo "Results of $STUDY: $OUT (list in $OUT/OutputFilenames.txt, run log in $OUT/TORVA_run_log.txt)"
  [ -f "$OUT/OutputNifti.txt" ] && echo "  NIfTI results: listed in $OUT/OutputNifti.txt"
  echo "  Report: open $OUT/report.html in a web browser"
done
