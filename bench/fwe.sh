#!/usr/bin/env bash
# Family-wise error of torva's corrected maps under a complete null. Not a test: CI does not
# run it.
#
# Many independent null studies (torva_make_study --null: voxel-wise subject effects, noise
# correlated over each subject's images, nothing shared between voxels), each analysed once
# per sandwich form with --fdr 0.05. A study makes a family-wise error at a scale when its
# Bonferroni map (BcorPMA_h<h>.dat) holds any voxel with p <= 0.05; under this complete null an
# FDR map (BfdrPMA_h<h>.dat) with any discovery is a family-wise error too. The table gives the
# share of studies with such an error, nominal 5 %, with its 95 % (Wilson) interval.
#
#   bash bench/fwe.sh        (200 studies of 640 voxels: about 2 CPU-minutes)
# Environment: STUDIES (200), GRID (16x16x8), SUBJECTS (20), METHODS ("none kc md"),
# TORVA_BUILD_DIR (build), TORVA_BENCH_DIR (a fresh temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
STUDIES="${STUDIES:-200}"
GRID="${GRID:-16x16x8}"
SUBJECTS="${SUBJECTS:-20}"
METHODS="${METHODS:-none kc md}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j2 --target torva torva_make_study torva_count_rejections >/dev/null
if [ -n "${TORVA_BENCH_DIR:-}" ]; then
  WORK="$TORVA_BENCH_DIR"
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/torva_fwe_XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi
count="$BUILD/tools/torva_count_rejections"

# errors[method,kind,scale]: studies whose map of that kind has a voxel with p <= 0.05.
declare -A errors
for m in $METHODS; do
  for kind in cor fdr; do
    for h in 1 5 6; do errors[$m,$kind,$h]=0; done
  done
done

for ((s = 1; s <= STUDIES; s++)); do
  dir="$WORK/study"
  rm -rf "$dir"
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed "$((5000 + s))" --null \
                       --subjects "$SUBJECTS" --grid "$GRID" --images 2-5 --constant 0)
  for m in $METHODS; do
    a=("${args[@]}")
    a[10]="$dir/$m"
    mkdir -p "$dir/$m"
    opts=(--no-report --quiet --threads 1 --fdr 0.05)
    [ "$m" = none ] || opts+=(--sandwich "$m")
    "$BUILD/host/torva" "${opts[@]}" "${a[@]}" </dev/null >/dev/null 2>"$dir/$m/stderr.txt"
    for kind in cor fdr; do
      for h in 1 5 6; do
        # count_rejections counts values above -log10(0.05); a p of exactly 0.05 is not
        # reachable in single precision, so this is p <= 0.05.
        read -r _ _ k05 _ < <("$count" "$dir/mask.dat" "$dir/$m/B${kind}PMA_h$h.dat")
        [ "$k05" -gt 0 ] && errors[$m,$kind,$h]=$((errors[$m,$kind,$h] + 1))
      done
    done
  done
  printf '\rstudy %d of %d' "$s" "$STUDIES" >&2
done
printf '\r\033[K' >&2

# wilson K N: "share% (low-high%)" with the 95 % Wilson score interval.
wilson() {
  awk -v k="$1" -v n="$2" 'BEGIN {
    z = 1.959964; p = k / n; d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d; h = z * sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    printf "%.1f%% (%.1f-%.1f)", 100 * p, 100 * (c - h), 100 * (c + h) }'
}

echo "Family-wise error under the null: share of $STUDIES studies ($GRID grid, $SUBJECTS subjects)"
echo "with any voxel at p <= 0.05 in the map, nominal 5 %, 95 % interval in brackets"
echo
echo "| map | sandwich | scale 1 | scale 5 | scale 6 |"
echo "|---|---|---|---|---|"
for kind in cor fdr; do
  name=Bonferroni
  [ "$kind" = fdr ] && name="FDR (any discovery)"
  for m in $METHODS; do
    echo "| $name | $m | $(wilson "${errors[$m,$kind,1]}" "$STUDIES") | $(wilson "${errors[$m,$kind,5]}" "$STUDIES") |" \
         "$(wilson "${errors[$m,$kind,6]}" "$STUDIES") |"
  done
done
