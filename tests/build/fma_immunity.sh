#!/usr/bin/env bash
# Builds torva for -march=x86-64-v3 (AVX2 + FMA) in a temporary folder, checks that no fused
# multiply-add instruction (vfm*/vfnm*) is in the program, then - when this CPU can run it -
# analyses a generated DimSPD 3 study with both builds and compares every result file, the run
# log and the console text byte for byte. Exits 77 (skipped) when the CPU lacks AVX2 or FMA,
# after the build and the instruction check.
# Usage: fma_immunity.sh SOURCE_DIR CMAKE CXX GENERATOR DEFAULT_TORVA MAKE_STUDY
set -euo pipefail
src=$1 cmake=$2 cxx=$3 generator=$4 torva_default=$5 make_study=$6
target_flags="-march=x86-64-v3"

work=$(mktemp -d "${TMPDIR:-/tmp}/torva_fma.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cmake" -S "$src" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$target_flags" -DTORVA_TESTS=OFF >"$work/configure.txt" 2>&1 ||
  { cat "$work/configure.txt"; exit 1; }
"$cmake" --build "$work/build" -j2 --target torva >"$work/build.txt" 2>&1 ||
  { tail -n 40 "$work/build.txt"; exit 1; }
torva_target="$work/build/host/torva"

failed=0
objdump -d --no-show-raw-insn "$torva_target" >"$work/disassembly.txt" ||
  { echo "FAIL: objdump (binutils) could not disassemble $torva_target"; exit 1; }
fused=$(grep -E $'\tvfn?m' "$work/disassembly.txt" || true)
if [ -n "$fused" ]; then
  echo "FAIL: the $target_flags build of torva contains fused multiply-add instructions:"
  echo "$fused" | head -n 20
  failed=1
else
  echo "no vfm/vfnm instructions in the $target_flags build"
fi

if ! grep -qw avx2 /proc/cpuinfo || ! grep -qw fma /proc/cpuinfo; then
  echo "SKIPPED: this CPU lacks AVX2 or FMA; the $target_flags build cannot be run here"
  [ "$failed" = 0 ] && exit 77
  exit 1
fi

# One OUTDIR for both runs, so that the run log and OutputFilenames.txt name the same paths.
args=$("$make_study" --out "$work/study" --dimspd 3 --seed 11)
out="$work/study/results"
# shellcheck disable=SC2086
"$torva_default" $args </dev/null >"$work/console_default.txt"
mv "$out" "$work/results_default"
mkdir "$out"
# shellcheck disable=SC2086
"$torva_target" $args </dev/null >"$work/console_target.txt"

differ=$failed
files=$(cd "$work/results_default" && ls)
[ "$files" = "$(cd "$out" && ls)" ] || { echo "FAIL: the two builds wrote different sets of files"; differ=1; }
for f in $files; do
  cmp -s "$work/results_default/$f" "$out/$f" || { echo "DIFFERS: $f"; differ=1; }
done
cmp -s "$work/console_default.txt" "$work/console_target.txt" || { echo "DIFFERS: console text"; differ=1; }
[ "$differ" = 0 ] || { echo "FAIL: the $target_flags build is not bit-identical to the default build"; exit 1; }
echo "$(echo "$files" | wc -l) files and the console text identical between the default and the $target_flags build"
