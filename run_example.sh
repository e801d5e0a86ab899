#!/usr/bin/env bash
# Builds torva, writes the bundled example study (once, as raw volumes and as NIfTI, each with
# its table study.tsv) and analyses both: from the table (`torva table`, into STUDY/table_results)
# and from the fourteen arguments (into STUDY/results).
set -euo pipefail
cd "$(dirname "$0")"

# A build folder of its own, without the tests: sharing build/ with run_tests.sh would
# reconfigure and rebuild everything at each switch.
BUILD="${TORVA_BUILD_DIR:-build-example}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target torva torva_make_study

# example/: headerless raw volumes; example_nifti/: the same study as NIfTI (.nii.gz).
for STUDY in example example_nifti; do
  if [ ! -f "$STUDY/arguments.txt" ] || [ ! -f "$STUDY/study.tsv" ]; then
    extra=()
    [ "$STUDY" = example_nifti ] && extra=(--nifti)
    "$BUILD/tools/torva_make_study" --out "$PWD/$STUDY" --table "${extra[@]}" > "$STUDY.arguments.tmp"
    mv "$STUDY.arguments.tmp" "$STUDY/arguments.txt"
  fi
  # The table form: a NIfTI mask gives the grid, a raw one needs --dims.
  mkdir -p "$STUDY/table_results"
  if [ "$STUDY" = example_nifti ]; then
    "$BUILD/host/torva" table --model "1 + group + time" --test group \
      "$STUDY/study.tsv" "$STUDY/mask.nii.gz" "$STUDY/table_results"
  else
    "$BUILD/host/torva" table --model "1 + group + time" --test group --dims 12 10 6 \
      "$STUDY/study.tsv" "$STUDY/mask.dat" "$STUDY/table_results"
  fi
  # The same analysis from the fourteen arguments.
  # shellcheck disable=SC2046
  "$BUILD/host/torva" $(cat "$STUDY/arguments.txt")
done

echo
for STUDY in example example_nifti; do
  OUT=$(awk '{print $11}' "$STUDY/arguments.txt")
  echo "Results of $STUDY from its table: $STUDY/table_results (the generated inputs and command.txt in $STUDY/table_results/study/)"
  echo "Results of $STUDY: $OUT (list in $OUT/OutputFilenames.txt, run log in $OUT/TORVA_run_log.txt)"
  [ -f "$OUT/OutputNifti.txt" ] && echo "  NIfTI results: listed in $OUT/OutputNifti.txt"
  echo "  Report: open $OUT/report.html in a web browser"
done
