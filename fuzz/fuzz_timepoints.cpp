// Time-point file reader. Leading bytes: NoSubject, MaxTimePoint, DimSPD, NoCovariate.
#include "fuzz/fuzz_support.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  run.NoSubject = 1 + b.take() % 24;
  // Zero is possible here, unlike the other sizes: a byte of 16 gives 0.
  run.MaxTimePoint = b.take() % 16;
  run.DimSPD = 1 + b.take() % 3;
  run.NoCovariate = 1 + b.take() % 6;
  // Derived from both sizes, at most 6 * 3 = 18, and set before allocate_startup_arrays gets the
  // run.
  run.NoParam = run.NoCovariate * run.DimSPD;
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    allocate_startup_arrays(run, study);
    read_time_points(run, path, study);
  });
  return 0;
}
