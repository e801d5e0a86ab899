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
# With TORVA_BENCH_DIR the studies' errors stay there: a later call with the same folder skips
# the studies already done, and STUDIES=0 tabulates what is there.
#
# The same studies are also analysed with --fwe wild and --fwe perm (RESAMPLES resamples of
# the whole analysis; perm permutes the generator's between-subject group, the tested
# covariate): a study makes a family-wise error when its BfwePMA map holds any voxel with
# adjusted p <= 0.05 (the count torva gives on standard error).
#
# FWE may also name wild-fixed: --fwe wild --fwe-refit fixed (each voxel's working covariance
# held at its observed estimate). Every scheme's ResampleMaxima.txt is kept in $WORK/maxima, and
# where a study has both wild and wild-fixed the maxima are compared pair by pair (the same
# signs per resample) and by their pooled quantiles, and the per-study 5 % thresholds of the
# two paths against each other.
# With CAL=1 the script then measures the calibrated maps of --calibrate on CAL_STUDIES further
# null studies (same design, seeds of their own), each analysed with --fwe SCHEME --calibrate
# (CAL_RESAMPLES resamples) for each scheme of CAL_FWE: the per-voxel rate of BcalPMA at 5 %
# (voxels with calibrated p <= 0.05 over analysed voxels) at scales 1, 5 and 6, interior voxels
# (all 18 face and edge neighbours analysed) and boundary voxels (the rest) apart. Voxels of one
# study share its resamples and, at scales 5 and 6, each other's data, so the 95 % interval
# treats the studies as the independent units: the ratio estimator's standard error from the
# spread of the studies' counts about the pooled rate.
#
# With POWER=1 it then counts detections on POWER_STUDIES studies with an effect
# (torva_make_study without --null: a group effect of POWER_EFFECT at the centre of a blob,
# noise sd 3 to 5; the same grid and subjects): per scale the mean number of voxels at p <= 0.05
# in the Bonferroni maps (sandwich none and md), the resampled FWE maps (wild and perm,
# POWER_RESAMPLES resamples), FDR at 0.05 on the raw p (BfdrPMA) and FDR at 0.05 on the
# calibrated p (BcalfdrPMA, from each scheme's resamples).
#
# With COST=1 the script then measures the cost of a resample: one plain run and one run with
# --fwe wild --fwe-refit R --resamples COST_RESAMPLES on a COST_GRID study (20 subjects) for
# each R of COST_REFITS and each thread count of COST_THREADS, CPU time (and elapsed time with
# more than one thread); the cost per resample is (fwe run - plain run) / resamples.
#
#   bash bench/fwe.sh        (200 studies of 640 voxels: about 2 CPU-minutes without --fwe,
#                             about 70 CPU-minutes with both schemes at B = 99)
#   STUDIES=0 FWE= CAL=1 POWER=1 bash bench/fwe.sh   (the calibrated maps alone: about 0.2
#                             CPU-minutes a null study and scheme, 0.4 a power study)
# Environment: STUDIES (200), GRID (16x16x8), SUBJECTS (20), METHODS ("none kc md"),
# FWE ("wild perm"; empty: none), RESAMPLES (99), JOBS (studies analysed at once, 1), COST (0),
# COST_GRID (48x48x46), COST_RESAMPLES (19, the least --resamples takes), COST_REFITS ("full fixed"),
# COST_THREADS ("1"), TORVA_BUILD_DIR (build), TORVA_BENCH_DIR (a fresh temporary directory).
# COST_GRID (48x48x46), COST_RESAMPLES (19, the least --resamples takes), CAL (0), CAL_STUDIES (40),
# CAL_FWE ("wild perm"), CAL_RESAMPLES (99), POWER (0), POWER_STUDIES (10), POWER_EFFECT (15),
# POWER_RESAMPLES (99), TORVA_BUILD_DIR (build), TORVA_BENCH_DIR (a fresh temporary directory).
# The calibration and power figures need Debian's python3 with numpy (/usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_BUILD_DIR:-build}"
STUDIES="${STUDIES:-200}"
GRID="${GRID:-16x16x8}"
SUBJECTS="${SUBJECTS:-20}"
METHODS="${METHODS:-none kc md}"
FWE="${FWE-wild perm}"
RESAMPLES="${RESAMPLES:-99}"
JOBS="${JOBS:-1}"
COST="${COST:-0}"
COST_GRID="${COST_GRID:-48x48x46}"
COST_RESAMPLES="${COST_RESAMPLES:-19}"
COST_REFITS="${COST_REFITS:-full fixed}"
COST_THREADS="${COST_THREADS:-1}"
CAL="${CAL:-0}"
CAL_STUDIES="${CAL_STUDIES:-40}"
CAL_FWE="${CAL_FWE:-wild perm}"
CAL_RESAMPLES="${CAL_RESAMPLES:-99}"
POWER="${POWER:-0}"
POWER_STUDIES="${POWER_STUDIES:-10}"
POWER_EFFECT="${POWER_EFFECT:-15}"
POWER_RESAMPLES="${POWER_RESAMPLES:-99}"
. bench/lib.sh
bench_setup fwe torva torva_make_study torva_count_rejections
count="$BUILD/tools/torva_count_rejections"

# run_studies FUNC COUNT DIR LABEL: FUNC 1..COUNT, JOBS studies at once (FUNC exported), with a
# progress count of the studies whose results stand in DIR.
run_studies() {
  seq 1 "$2" | xargs -P "$JOBS" -I{} bash -c "$1"' {}; printf "\r'"$4"' %d of %d done" "$(ls "'"$3"'" | grep -c "txt$")" '"$2"' >&2'
  printf '\r\033[K' >&2
}

# One study: its errors, one line "KEY 0|1" per method and map kind (cor, fdr) or resampling
# scheme (fwe) and scale, into $WORK/errors/<study>.txt.
one_study() {
  local s=$1 dir="$WORK/study$1" out=""
  [ -f "$WORK/errors/$s.txt" ] && return 0  # done by an earlier call with this TORVA_BENCH_DIR
  rm -rf "$dir"
  local -a args
  read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed "$((5000 + s))" --null \
                       --subjects "$SUBJECTS" --grid "$GRID" --images 2-5 --constant 0)
  for m in $METHODS; do
    local -a a=("${args[@]}") opts=(--no-report --quiet --threads 1 --fdr 0.05)
    a[10]="$dir/$m"
    mkdir -p "$dir/$m"
    [ "$m" = none ] || opts+=(--sandwich "$m")
    "$BUILD/host/torva" "${opts[@]}" "${a[@]}" </dev/null >/dev/null 2>"$dir/$m/stderr.txt"
    for kind in cor fdr; do
      for h in 1 5 6; do
        # count_rejections counts values above -log10(0.05); a p of exactly 0.05 is not
        # reachable in single precision, so this is p <= 0.05.
        local k05
        read -r _ _ k05 _ < <("$count" "$dir/mask.dat" "$dir/$m/B${kind}PMA_h$h.dat")
        out+="$m,$kind,$h $([ "$k05" -gt 0 ] && echo 1 || echo 0)"$'\n'
      done
    done
  done
  local -a scheme
  for f in $FWE; do
    a=("${args[@]}")
    if [ "$f" = wild-fixed ]; then scheme=(--fwe wild --fwe-refit fixed); else scheme=(--fwe "$f"); fi
    a[10]="$dir/fwe_$f"
    mkdir -p "$dir/fwe_$f"
    "$BUILD/host/torva" --no-report --quiet --threads 1 "${scheme[@]}" --resamples "$RESAMPLES" "${a[@]}" \
      </dev/null >/dev/null 2>"$dir/fwe_$f/stderr.txt"
    mkdir -p "$WORK/maxima"
    cp "$dir/fwe_$f/ResampleMaxima.txt" "$WORK/maxima/$s.$f.txt"
    for h in 1 5 6; do
      local n
      n=$(sed -n "s/^torva: FWE: \([0-9]*\) voxels with adjusted p <= 0.05 at scale $h .*/\1/p" "$dir/fwe_$f/stderr.txt")
      [ -n "$n" ] || { echo "no FWE count for study $s ($f)" >&2; exit 1; }
      out+="$f,fwe,$h $([ "$n" -gt 0 ] && echo 1 || echo 0)"$'\n'
    done
  done
  printf '%s' "$out" > "$WORK/errors/$s.txt.part"
  mv "$WORK/errors/$s.txt.part" "$WORK/errors/$s.txt"
  rm -rf "$dir"
}
export -f one_study
export BUILD WORK GRID SUBJECTS METHODS FWE RESAMPLES count
mkdir -p "$WORK/errors"
run_studies one_study "$STUDIES" "$WORK/errors" study

# errors[key]: studies with an error, over every study whose errors are in $WORK/errors (an
# interrupted run is taken up again with the same TORVA_BENCH_DIR; STUDIES=0 only tabulates).
STUDIES=$(find "$WORK/errors" -name '*.txt' | wc -l)
declare -A errors
while read -r key e; do
  errors[$key]=$(( ${errors[$key]:-0} + e ))
done < <(cat "$WORK"/errors/*.txt 2>/dev/null || true)

# wilson K N: "share% (low-high%)" with the 95 % Wilson score interval.
wilson() {
  awk -v k="$1" -v n="$2" 'BEGIN {
    z = 1.959964; p = k / n; d = 1 + z * z / n
    c = (p + z * z / (2 * n)) / d; h = z * sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    printf "%.1f%% (%.1f-%.1f)", 100 * p, 100 * (c - h), 100 * (c + h) }'
}

if [ "$STUDIES" -gt 0 ]; then
  echo "Family-wise error under the null: share of $STUDIES studies ($GRID grid, $SUBJECTS subjects)"
  echo "with any voxel at p <= 0.05 in the map, nominal 5 %, 95 % interval in brackets"
  echo
  echo "| map | sandwich | scale 1 | scale 5 | scale 6 |"
  echo "|---|---|---|---|---|"
  for kind in cor fdr; do
    name=Bonferroni
    [ "$kind" = fdr ] && name="FDR (any discovery)"
    for m in $METHODS; do
      echo "| $name | $m | $(wilson "${errors[$m,$kind,1]:-0}" "$STUDIES") | $(wilson "${errors[$m,$kind,5]:-0}" "$STUDIES") |" \
           "$(wilson "${errors[$m,$kind,6]:-0}" "$STUDIES") |"
    done
  done
  for f in $FWE; do
    echo "| resampled FWE ($RESAMPLES resamples) | $f | $(wilson "${errors[$f,fwe,1]:-0}" "$STUDIES") |" \
         "$(wilson "${errors[$f,fwe,5]:-0}" "$STUDIES") | $(wilson "${errors[$f,fwe,6]:-0}" "$STUDIES") |"
  done
fi

# The maxima of the fixed refit against the full refit, study by study and resample by
# resample (the same signs), then pooled.
if ls "$WORK"/maxima/*.wild-fixed.txt >/dev/null 2>&1 && ls "$WORK"/maxima/*.wild.txt >/dev/null 2>&1; then
  python3 - "$WORK/maxima" <<'PY'
import glob, math, os, sys
d = sys.argv[1]
def rows(path):
    return [[float(x) for x in line.split()] for line in open(path).read().splitlines()[3:]]
pairs = {0: [], 1: [], 2: []}
thr = {0: [], 1: [], 2: []}
for fixed in sorted(glob.glob(os.path.join(d, "*.wild-fixed.txt"))):
    full = fixed.replace(".wild-fixed.txt", ".wild.txt")
    if not os.path.exists(full):
        continue
    a, b = rows(full), rows(fixed)
    B = len(a)
    k = (B + 1) // 20
    for i in range(3):
        pairs[i] += [(x[i], y[i]) for x, y in zip(a, b)]
        if k > 0:
            sa = sorted(x[i] for x in a); sb = sorted(y[i] for y in b)
            thr[i].append((sa[B - k], sb[B - k]))
n = len(thr[0])
print()
print("Maxima of --fwe-refit fixed against full on the same %d studies and signs (%d resamples each)" % (n, len(pairs[0]) // max(n, 1)))
print()
print("| scale | correlation | median fixed/full | 5-95% of fixed/full | pooled quantiles 50/90/95/99% full | fixed | 5% threshold fixed/full, median (5-95%) | studies with the lower threshold fixed |")
print("|---|---|---|---|---|---|---|---|")
def q(v, p):
    v = sorted(v); i = p * (len(v) - 1); lo = int(math.floor(i)); hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (i - lo)
for i, h in enumerate((1, 5, 6)):
    x = [p[0] for p in pairs[i]]; y = [p[1] for p in pairs[i]]
    m = len(x); mx = sum(x) / m; my = sum(y) / m
    sxy = sum((u - mx) * (w - my) for u, w in zip(x, y)); sxx = sum((u - mx) ** 2 for u in x); syy = sum((w - my) ** 2 for w in y)
    r = sxy / math.sqrt(sxx * syy)
    ratio = [w / u for u, w in zip(x, y) if u > 0]
    tr = [b / a for a, b in thr[i] if a > 0]
    lower = sum(1 for t in tr if t < 1)
    print("| %d | %.3f | %.3f | %.3f-%.3f | %s | %s | %.3f (%.3f-%.3f) | %d of %d |" % (
        h, r, q(ratio, 0.5), q(ratio, 0.05), q(ratio, 0.95),
        "/".join("%.2f" % q(x, p) for p in (0.5, 0.9, 0.95, 0.99)),
        "/".join("%.2f" % q(y, p) for p in (0.5, 0.9, 0.95, 0.99)),
        q(tr, 0.5), q(tr, 0.05), q(tr, 0.95), lower, len(tr)))
PY
fi

# voxel_counts DIR ARGS...: per scale 1, 5, 6 the analysed voxels (a positive step-1 variance)
# and, of them, those at or above -log10(0.05) in DIR/B<map>_h<h>.dat, interior (all 18 face
# and edge neighbours analysed) and boundary apart: lines "MAP H interior|boundary K N".
cat > "$WORK/voxel_counts.py" <<'PY'
import sys
import numpy as np
out, dims, maps = sys.argv[1], [int(x) for x in sys.argv[2:5]], sys.argv[5:]
shape = (dims[2], dims[0], dims[1])  # slowest VolDim3, then VolDim1, fastest VolDim2
read = lambda name: np.fromfile("%s/%s" % (out, name), dtype="<f4").reshape(shape)
analysed = read("BetaSTD_h1_P1.dat") > 0
pad = np.pad(analysed, 1)
full = np.zeros(shape, dtype=int)
for a in (-1, 0, 1):
    for b in (-1, 0, 1):
        for c in (-1, 0, 1):
            if 0 < a * a + b * b + c * c <= 2:
                full += pad[1 + a:1 + a + shape[0], 1 + b:1 + b + shape[1], 1 + c:1 + c + shape[2]]
interior = analysed & (full == 18)
boundary = analysed & ~interior
level = -np.log10(np.float32(0.05)).astype(np.float32)
for m in maps:
    for h in (1, 5, 6):
        v = read("B%s_h%d.dat" % (m, h))
        for name, where in (("interior", interior), ("boundary", boundary)):
            print(m, h, name, int(np.sum(v[where] >= level)), int(np.sum(where)))
PY

# rate_ci K_LIST N_LIST: "rate% (low-high)" over studies, the 95 % interval of the ratio
# estimator with the studies as units.
rate_ci() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
k = [float(x) for x in sys.argv[1].split()]
n = [float(x) for x in sys.argv[2].split()]
S, K, N = len(k), sum(k), sum(n)
r = K / N
se = (sum((ki - r * ni) ** 2 for ki, ni in zip(k, n)) * S / (S - 1)) ** 0.5 / N if S > 1 else float("nan")
print("%.2f%% (%.2f-%.2f)" % (100 * r, 100 * (r - 1.959964 * se), 100 * (r + 1.959964 * se)))
PY
}

if [ "$CAL" = 1 ]; then
  mkdir -p "$WORK/cal"
  cal_study() {
    local s=$1 dir="$WORK/calstudy$1"
    [ -f "$WORK/cal/$s.txt" ] && return 0
    rm -rf "$dir"
    local -a args
    read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed "$((9000 + s))" --null \
                         --subjects "$SUBJECTS" --grid "$GRID" --images 2-5 --constant 0)
    local out=""
    for f in $CAL_FWE; do
      local -a a=("${args[@]}")
      a[10]="$dir/$f"
      mkdir -p "$dir/$f"
      "$BUILD/host/torva" --no-report --quiet --threads 1 --fwe "$f" --resamples "$CAL_RESAMPLES" --calibrate \
        "${a[@]}" </dev/null >/dev/null 2>"$dir/$f/stderr.txt"
      out+=$(/usr/bin/python3 "$WORK/voxel_counts.py" "$dir/$f" "${args[11]}" "${args[12]}" "${args[13]}" calPMA |
             sed "s/^/$f /")$'\n'
    done
    printf '%s' "$out" > "$WORK/cal/$s.txt.part"
    mv "$WORK/cal/$s.txt.part" "$WORK/cal/$s.txt"
    rm -rf "$dir"
  }
  export -f cal_study
  export CAL_FWE CAL_RESAMPLES
  run_studies cal_study "$CAL_STUDIES" "$WORK/cal" "calibration study"
  done_studies=$(find "$WORK/cal" -name '*.txt' | wc -l)
  echo
  echo "Calibrated p (--calibrate, $CAL_RESAMPLES resamples): per-voxel rate of calibrated p <= 0.05 on $done_studies null"
  echo "studies ($GRID grid, $SUBJECTS subjects), nominal 5 %; 95 % interval over studies in brackets"
  echo
  echo "| scheme | voxels | scale 1 | scale 5 | scale 6 |"
  echo "|---|---|---|---|---|"
  for f in $CAL_FWE; do
    for where in interior boundary; do
      row="| $f | $where"
      for h in 1 5 6; do
        ks=$(cat "$WORK"/cal/*.txt | awk -v f="$f" -v h="$h" -v w="$where" '$1 == f && $3 == h && $4 == w { printf "%s ", $5 }')
        ns=$(cat "$WORK"/cal/*.txt | awk -v f="$f" -v h="$h" -v w="$where" '$1 == f && $3 == h && $4 == w { printf "%s ", $6 }')
        row+=" | $(rate_ci "$ks" "$ns")"
      done
      echo "$row |"
    done
  done
fi

if [ "$POWER" = 1 ]; then
  mkdir -p "$WORK/power"
  power_study() {
    local s=$1 dir="$WORK/powerstudy$1"
    [ -f "$WORK/power/$s.txt" ] && return 0
    rm -rf "$dir"
    local -a args
    read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed "$((7000 + s))" --effect "$POWER_EFFECT" \
                         --subjects "$SUBJECTS" --grid "$GRID" --images 2-5 --constant 0)
    local out="" m f h n
    for m in none md; do
      local -a a=("${args[@]}")
      a[10]="$dir/$m"
      mkdir -p "$dir/$m"
      "$BUILD/host/torva" --no-report --quiet --threads 1 --sandwich "$m" --fdr 0.05 "${a[@]}" </dev/null >/dev/null 2>&1
      for h in 1 5 6; do
        read -r _ _ n _ < <("$count" "$dir/mask.dat" "$dir/$m/BcorPMA_h$h.dat")
        out+="bonferroni_$m $h $n"$'\n'
        read -r _ _ n _ < <("$count" "$dir/mask.dat" "$dir/$m/BfdrPMA_h$h.dat")
        out+="fdr_raw_$m $h $n"$'\n'
      done
    done
    for f in wild perm; do
      local -a a=("${args[@]}")
      a[10]="$dir/$f"
      mkdir -p "$dir/$f"
      "$BUILD/host/torva" --no-report --quiet --threads 1 --fwe "$f" --resamples "$POWER_RESAMPLES" --calibrate \
        --fdr 0.05 "${a[@]}" </dev/null >/dev/null 2>"$dir/$f/stderr.txt"
      for h in 1 5 6; do
        n=$(sed -n "s/^torva: FWE: \([0-9]*\) voxels with adjusted p <= 0.05 at scale $h .*/\1/p" "$dir/$f/stderr.txt")
        out+="fwe_$f $h $n"$'\n'
        n=$(sed -n "s/^torva: calibrated FDR: \([0-9]*\) voxels with adjusted calibrated p < 0.05 at scale $h\$/\1/p" \
              "$dir/$f/stderr.txt")
        out+="fdr_cal_$f $h $n"$'\n'
      done
    done
    printf '%s' "$out" > "$WORK/power/$s.txt.part"
    mv "$WORK/power/$s.txt.part" "$WORK/power/$s.txt"
    rm -rf "$dir"
  }
  export -f power_study
  export POWER_EFFECT POWER_RESAMPLES
  run_studies power_study "$POWER_STUDIES" "$WORK/power" "power study"
  done_studies=$(find "$WORK/power" -name '*.txt' | wc -l)
  echo
  echo "Power: mean voxels detected at p <= 0.05 per study, $done_studies studies with a group effect of $POWER_EFFECT"
  echo "($GRID grid, $SUBJECTS subjects; FWE and calibrated maps from $POWER_RESAMPLES resamples)"
  echo
  echo "| map | scale 1 | scale 5 | scale 6 |"
  echo "|---|---|---|---|"
  for key in bonferroni_none bonferroni_md fwe_wild fwe_perm fdr_raw_none fdr_raw_md fdr_cal_wild fdr_cal_perm; do
    row="| $key"
    for h in 1 5 6; do
      row+=" | $(cat "$WORK"/power/*.txt | awk -v k="$key" -v h="$h" '$1 == k && $2 == h { s += $3; n++ } END { printf "%.1f", n ? s / n : 0 }')"
    done
    echo "$row |"
  done
fi

[ "$COST" = 1 ] || exit 0
# The cost of a resample against one plain run (CPU seconds; elapsed seconds too with more
# than one thread).
dir="$WORK/cost"
rm -rf "$dir"
read -r -a args < <("$BUILD/tools/torva_make_study" --out "$dir" --seed 2026 --subjects 20 --grid "$COST_GRID")
run_time() {  # "CPU elapsed" seconds of the command
  /usr/bin/time -f "%U %S %e" -o "$dir/time.txt" "$@" </dev/null >/dev/null 2>>"$dir/stderr.txt" ||
    { echo "the run failed: $(tail -n 1 "$dir/stderr.txt")" >&2; exit 1; }
  awk '{ printf "%.2f %.2f\n", $1 + $2, $3 }' "$dir/time.txt"
}
echo
for t in $COST_THREADS; do
  a=("${args[@]}")
  a[10]="$dir/plain$t"; mkdir -p "$dir/plain$t"
  read -r plain plain_e < <(run_time "$BUILD/host/torva" --no-report --quiet --threads "$t" "${a[@]}")
  voxels=$(sed -n 's/^pointINDX=.*NopointSur=\([0-9]*\),.*/\1/p' "$dir/plain$t/TORVA_run_log.txt")
  for r in $COST_REFITS; do
    a[10]="$dir/fwe$t$r"; mkdir -p "$dir/fwe$t$r"
    read -r fwe fwe_e < <(run_time "$BUILD/host/torva" --no-report --quiet --threads "$t" --fwe wild --fwe-refit "$r" \
                          --resamples "$COST_RESAMPLES" "${a[@]}")
    echo "Cost on a $COST_GRID study ($voxels analysed voxels, 20 subjects), --fwe-refit $r, $t thread(s):"
    awk -v p="$plain" -v f="$fwe" -v pe="$plain_e" -v fe="$fwe_e" -v r="$COST_RESAMPLES" -v t="$t" 'BEGIN {
      c = (f - p) / r; ce = (fe - pe) / r
      printf "  CPU: plain run %.2f s; with --resamples %d %.2f s; per resample %.3f s = %.1f%% of a plain run\n", p, r, f, c, 100 * c / p
      if (t > 1) printf "  elapsed: plain run %.2f s; with --resamples %d %.2f s; per resample %.3f s = %.1f%% of a plain run\n", pe, r, fe, ce, 100 * ce / pe
      printf "  projected B = 999: %.0f s (%.2f h) of CPU\n", p + 999 * c, (p + 999 * c) / 3600 }'
  done
done
