#!/usr/bin/env bash
# Builds the project and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ (TORVA_ASAN_BUILD_DIR chooses another folder) and runs the whole test suite
# under them with leak detection on; any report fails its test. The Octave tests skip here:
# the MEX module is not built, as octave-cli cannot load a module that needs the sanitizer
# runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${TORVA_ASAN_BUILD_DIR:-build-asan}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVA_TESTS=ON -DTORVA_SANITIZE=ON \
      -DTORVA_WERROR="${TORVA_WERROR:-OFF}"
cmake --build "$BUILD" -j2
cd "$BUILD"
# Huge requests must fail as they do without the sanitizer (the allocation-failure tests).
# A report exits with status 86, which no test expects of a program it runs.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:exitcode=86:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86:${UBSAN_OPTIONS:-}"
ctest --output-on-failure -j2
