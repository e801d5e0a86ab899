#!/usr/bin/env bash
# Installs what the tests need (when missing), builds everything and runs every test; then
# the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (tests/run_sanitized.sh, build-asan/) and each fuzz target of the input readers for
# TORVA_FUZZ_SECONDS (default 60) seconds (fuzz/run_fuzz.sh, build-fuzz/). TORVA_QUICK=1
# runs the ordinary suite alone.
set -euo pipefail
cd "$(dirname "$0")"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v objdump >/dev/null || need+=(binutils)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
command -v octave-cli >/dev/null || need+=(octave)
command -v mkoctfile >/dev/null || need+=(liboctave-dev)
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
ls /usr/lib/llvm-*/lib/libomp.so >/dev/null 2>&1 || need+=(libomp-dev)  # OpenMP for clang++ (fuzz build)
# The Python module and its tests.
# python3-pandas: the tests of torva.analyse_table with a DataFrame (pandas is optional for users).
for p in python3-dev python3-numpy python3-pytest pybind11-dev python3-pandas; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
command -v strace >/dev/null || need+=(strace)  # shows that torva.analyse touches no file
[ -f /usr/include/nifti/nifti2_io.h ] || need+=(libnifti2-dev)
[ -f /usr/include/png.h ] || need+=(libpng-dev)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
# torva-mpi and its tests (mpirun).
command -v mpirun >/dev/null || need+=(openmpi-bin)
dpkg -s libopenmpi-dev >/dev/null 2>&1 || need+=(libopenmpi-dev)
/usr/bin/python3 -c 'import nibabel' 2>/dev/null || need+=(python3-nibabel)
# Headless Chromium renders the report page in one test; a machine where it cannot be
# installed reports that test as skipped.
optional=()
command -v chromium >/dev/null || command -v chromium-browser >/dev/null || optional+=(chromium)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#need[@]} -gt 0 ] || [ ${#optional[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ ${#optional[@]} -gt 0 ]; then
  echo "Installing: ${optional[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${optional[@]}" ||
    echo "Could not install ${optional[*]}: the report-page tests will be skipped"
fi

# build/ is this script's folder (run_example.sh uses build-example/, so the two do not
# reconfigure each other); TORVA_WERROR=ON turns compiler warnings into errors.
BUILD="${TORVA_BUILD_DIR:-build}"
# Debian's Python (with the packages above), whatever python3 comes first on the PATH.
PYTHON_ARG=()
[ -x /usr/bin/python3 ] && PYTHON_ARG=(-DPython_EXECUTABLE=/usr/bin/python3)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTORVA_TESTS=ON -DTORVA_WERROR="${TORVA_WERROR:-OFF}" \
  "${PYTHON_ARG[@]}"
cmake --build "$BUILD" -j"$(nproc)"
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)")

if [ "${TORVA_QUICK:-0}" != 1 ]; then
  bash tests/run_sanitized.sh
  bash fuzz/run_fuzz.sh "${TORVA_FUZZ_SECONDS:-60}"
fi
