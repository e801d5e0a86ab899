#!/usr/bin/env bash
# Benchmark of the working tree against a git revision. Builds both (Release, in a temporary
# folder), generates the bench studies with the working tree's torva_make_study, runs both
# programs on each study, checks that their result files, run logs and console text are
# byte-identical, and prints per study and per step the microseconds per analysed voxel, the
# peak resident memory, the working tree's speed-up against the revision and, when the working
# tree's torva has a --threads option, its 1-thread against 2-thread speed-up.
# Not a test: CI does not run it.
#
#   bash bench/compare.sh [--base REV] [--reps N] [--studies d1,d2,d3,s60] [--grid D1xD2xD3]
#                         [--keep]
#
#   --base REV     revision to compare against (default: main's HEAD)
#   --reps N       runs per program and study; the tables show the median (default 1)
#   --studies L    comma-separated subset of the studies below (default: all)
#   --grid G       grid of the studies (default 46x46x22, about 20,000 mask voxels); the DimSPD 3
#                  study uses half as many slices (46x46x11 by default, about 9,200 mask voxels)
#                  to keep one repetition of everything within about ten minutes
#   --keep         keep the temporary folder (its path is printed)
#
# Studies (seed 2026, 3 to 5 images per subject, no subject with a single image):
#   d1   DimSPD 1, 20 subjects       d2   DimSPD 2, 20 subjects
#   d3   DimSPD 3, 20 subjects       s60  DimSPD 1, 60 subjects
# Step 1 includes reading the inputs; step boundaries are the times at which the console lines
# "END OF STEP 1/2/3" arrive on torva's line-buffered standard output; "whole run" ends when
# torva closes its output. "whole run (CPU)" is user plus system time, which other load on the
# machine disturbs less than the wall-clock figures. Exit status 1 when any result differs or a
# run fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

base_rev=main
reps=1
studies=d1,d2,d3,s60
grid=46x46x22
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base_rev=${2:?--base needs a revision}; shift 2 ;;
    --reps) reps=${2:?--reps needs a number}; shift 2 ;;
    --studies) studies=${2:?--studies needs a list}; shift 2 ;;
    --grid) grid=${2:?--grid needs D1xD2xD3}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: --reps needs a positive integer" >&2; exit 2; }

if [ ! -x /usr/bin/time ]; then
  echo "Installing: time" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time >&2
fi

base_commit=$(git -C "$root" rev-parse --verify "$base_rev^{commit}") ||
  { echo "compare.sh: '$base_rev' is not a revision of this repository" >&2; exit 2; }
work_desc="$(git -C "$root" rev-parse --short HEAD)"
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || work_desc="$work_desc + uncommitted changes"

tmp=$(mktemp -d /tmp/torva_compare.XXXXXX)
cleanup() { if [ "$keep" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi; }
trap cleanup EXIT

# --- builds -------------------------------------------------------------------------------
build() {  # SOURCE BUILD_DIR TARGETS...
  local src=$1 dir=$2; shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=OFF >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j2 --target "$@" >>"$dir.log" 2>&1 ||
    { echo "compare.sh: building $src failed:" >&2; tail -n 30 "$dir.log" >&2; exit 1; }
}
mkdir -p "$tmp/base-src"
git -C "$root" archive "$base_commit" | tar -x -C "$tmp/base-src"
echo "building the base ($base_rev = ${base_commit:0:7}) and the working tree ($work_desc) ..." >&2
build "$tmp/base-src" "$tmp/base-build" torva
build "$root" "$tmp/work-build" torva torva_make_study
base_exe="$tmp/base-build/host/torva"
work_exe="$tmp/work-build/host/torva"
make_study="$tmp/work-build/tools/torva_make_study"

threads=0
if "$work_exe" --help 2>&1 | grep -q -- '--threads'; then threads=1; fi

# --- runs ---------------------------------------------------------------------------------
# run_one STUDY_DIR LABEL EXE [OPTIONS...]: one analysis; appends
# "LABEL step1 step2 step3 whole cpu rss_kib" (seconds, KiB) to STUDY_DIR/times.txt and leaves the
# outputs in STUDY_DIR/out_LABEL (result files and console.txt).
run_one() {
  local dir=$1 label=$2 exe=$3; shift 3
  local args t0 status
  args=$(cat "$dir/args.txt")
  rm -rf "$dir/results" "$dir/out_$label"
  mkdir "$dir/results"
  t0=$EPOCHREALTIME
  set +e
  # shellcheck disable=SC2086
  /usr/bin/time -v -o "$dir/time.txt" "$exe" "$@" $args </dev/null 2>"$dir/stderr.txt" |
    {
      local line s1=0 s2=0 s3=0
      while IFS= read -r line; do
        printf '%s\n' "$line"
        case "$line" in
          *"END OF STEP 1"*) s1=$EPOCHREALTIME ;;
          *"END OF STEP 2"*) s2=$EPOCHREALTIME ;;
          *"END OF STEP 3"*) s3=$EPOCHREALTIME ;;
        esac
      done
      echo "$s1 $s2 $s3 $EPOCHREALTIME" >"$dir/stamps.txt"
    } >"$dir/console.txt"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" != 0 ]; then
    echo "*** $label run on $(basename "$dir") FAILED (status $status):" >&2
    tail -n 5 "$dir/console.txt" "$dir/stderr.txt" >&2
    return 1
  fi
  local rss cpu
  rss=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$dir/time.txt")
  cpu=$(awk -F': *' '/User time|System time/ { t += $2 } END { print t }' "$dir/time.txt")
  read -r s1 s2 s3 end <"$dir/stamps.txt"
  awk -v l="$label" -v t0="$t0" -v s1="$s1" -v s2="$s2" -v s3="$s3" -v e="$end" -v cpu="$cpu" \
      -v rss="$rss" \
    'BEGIN { if (s1 == 0 || s2 == 0 || s3 == 0) { print "missing step banner" > "/dev/stderr"; exit 1 }
             printf "%s %.6f %.6f %.6f %.6f %.2f %d\n", l, s1 - t0, s2 - s1, s3 - s2, e - t0, cpu, rss }' \
    >>"$dir/times.txt" || return 1
  mv "$dir/results" "$dir/out_$label"
  mv "$dir/console.txt" "$dir/out_$label/console.txt"
}

# same_bytes DIR_A DIR_B: 0 when both folders hold the same files with the same bytes; names
# the differing files on standard output.
same_bytes() {
  local a=$1 b=$2 f ok=0
  if [ "$(cd "$a" && ls)" != "$(cd "$b" && ls)" ]; then
    echo "      different sets of files: $(cd "$a" && ls | wc -l) vs $(cd "$b" && ls | wc -l)"; ok=1
  fi
  for f in $(cd "$a" && ls); do
    [ -f "$b/$f" ] && ! cmp -s "$a/$f" "$b/$f" && { echo "      differs: $f"; ok=1; }
  done
  return $ok
}

study_options() {
  case "$1" in
    d1) echo "--dimspd 1 --subjects 20" ;;
    d2) echo "--dimspd 2 --subjects 20" ;;
    d3) echo "--dimspd 3 --subjects 20" ;;
    s60) echo "--dimspd 1 --subjects 60" ;;
    *) echo "compare.sh: unknown study '$1' (d1, d2, d3, s60)" >&2; return 1 ;;
  esac
}

echo "torva benchmark: base $base_rev (${base_commit:0:7}) against the working tree ($work_desc)"
echo "$reps repetition(s), median of the repetitions; times in microseconds per"
echo "analysed voxel; speed-up = base time / working-tree time (above 1: the working tree is faster)"
failures=0
IFS=, read -r -a study_list <<<"$studies"
for name in "${study_list[@]}"; do
  opts=$(study_options "$name")
  dir="$tmp/$name"
  study_grid=$grid
  [ "$name" = d3 ] && study_grid=$(awk -F x '{ printf "%dx%dx%d", $1, $2, ($3 + 1) / 2 }' <<<"$grid")
  # shellcheck disable=SC2086
  "$make_study" --out "$dir" --seed 2026 --grid "$study_grid" --images 3-5 --no-single-image $opts \
    >"$dir.args" && mv "$dir.args" "$dir/args.txt"
  : >"$dir/times.txt"
  labels=(base work)
  for ((r = 1; r <= reps; r++)); do
    run_one "$dir" base "$base_exe" || { failures=$((failures + 1)); continue 2; }
    run_one "$dir" work "$work_exe" || { failures=$((failures + 1)); continue 2; }
    if [ "$threads" = 1 ]; then
      run_one "$dir" t1 "$work_exe" --threads 1 || { failures=$((failures + 1)); continue 2; }
      run_one "$dir" t2 "$work_exe" --threads 2 || { failures=$((failures + 1)); continue 2; }
      labels=(base work t1 t2)
    fi
  done
  voxels=$(sed -n 's/.*NopointSur=\([0-9]*\).*/\1/p' "$dir/out_base/TORVA_run_log.txt")
  echo
  echo "== $name: $opts, grid $study_grid, $(wc -l <"$dir/out_base/OutputFilenames.txt") result files, $voxels analysed voxels"
  awk -v voxels="$voxels" -v threads="$threads" '
    function median(key,   n, i, j, t, v) {
      n = cnt[key]
      for (i = 1; i <= n; i++) v[i] = val[key, i]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { for (c = 2; c <= 7; c++) { k = $1 SUBSEP c; val[k, ++cnt[k]] = $c } }
    END {
      split("step 1 (+input)|step 2|step 3|whole run|whole run (CPU)", row, "|")
      printf "  %-18s %10s %10s %9s", "", "base", "work", "speed-up"
      if (threads) printf " %10s %10s %9s", "1 thread", "2 threads", "1t/2t"
      printf "\n"
      for (c = 2; c <= 6; c++) {
        b = median("base" SUBSEP c) * 1e6 / voxels; w = median("work" SUBSEP c) * 1e6 / voxels
        printf "  %-18s %10.2f %10.2f %9.2f", row[c - 1], b, w, b / w
        if (threads) {
          t1 = median("t1" SUBSEP c) * 1e6 / voxels; t2 = median("t2" SUBSEP c) * 1e6 / voxels
          printf " %10.2f %10.2f %9.2f", t1, t2, t1 / t2
        }
        printf "\n"
      }
      printf "  %-18s %10.1f %10.1f %9s", "peak RSS (MiB)", median("base" SUBSEP 7) / 1024, median("work" SUBSEP 7) / 1024, ""
      if (threads) printf " %10.1f %10.1f", median("t1" SUBSEP 7) / 1024, median("t2" SUBSEP 7) / 1024
      printf "\n"
    }' "$dir/times.txt"
  for label in "${labels[@]:1}"; do
    if diffs=$(same_bytes "$dir/out_base" "$dir/out_$label"); then
      echo "  results ($label): identical to the base (every result file, the run log, the console text)"
    else
      echo "  *** RESULTS DIFFER between base and $label:"
      echo "$diffs"
      failures=$((failures + 1))
    fi
  done
  rm -rf "${dir:?}"/img_* "$dir"/out_*
done
echo
if [ "$failures" = 0 ]; then
  echo "all studies: results byte-identical"
else
  echo "*** $failures study comparison(s) FAILED: results differ or a run failed ***"
  exit 1
fi
