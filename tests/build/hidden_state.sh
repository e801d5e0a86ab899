#!/usr/bin/env bash
# Lists the writable objects of static storage (namespace scope, class statics, function-local
# statics, thread-locals) in the libraries below the front ends and fails on any that is not one
# of the documented process-wide or per-thread items below. A run's state lives in its Run and
# its stage records, so two analyses can go on in one process.
# Usage: hidden_state.sh OBJDUMP LIB.a...
set -euo pipefail
objdump="$1"
shift

# symbol (demangled, exact) and why it is not a run's state
allowed=(
  "torva::(anonymous namespace)::ThisWorker"       # per thread: the worker output of the block the thread runs
  "torva::(anonymous namespace)::LiveArrayCount"   # process-wide: arrays alive in the whole process (tests)
)

found=0
for lib in "$@"; do
  # Object symbols in writable sections; read-only-after-relocation data, the unwinder's
  # personality references and the guards of function-local statics are not state.
  while IFS= read -r line; do
    name="${line#*$'\t'}"
    name="${name#* }"
    name="${name#.hidden }"
    ok=0
    for a in "${allowed[@]}"; do
      [ "$name" = "$a" ] && ok=1
    done
    if [ "$ok" = 0 ]; then
      echo "$(basename "$lib"): writable static object: $name"
      found=1
    fi
  done < <("$objdump" -t -C "$lib" |
    grep -E '^[0-9a-f]+ .{6}[O ] (\.bss|\.data|\.tbss|\.tdata)' |
    grep -vE '^[0-9a-f]+ .{6}[O ] \.data\.rel\.ro' |
    grep -v 'DW\.ref\.' | grep -v 'guard variable for ' |
    grep -E '^[0-9a-f]+ .{6}O |^[0-9a-f]+ [lg ] {7}\.t(bss|data)' || true)
done
if [ "$found" = 1 ]; then
  echo "A run's state belongs in its Run or in a stage's record; a process-wide item needs a comment and an entry in ${BASH_SOURCE[0]}."
  exit 1
fi
echo "no hidden run state in $# libraries"
