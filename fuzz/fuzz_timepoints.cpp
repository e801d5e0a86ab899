// Time-point file reader. Leading bytes: NoSubject, MaxTimePoint, DimSPD, NoCovariate.
#include "fuzz/fuzz_support.h"
#include "input/input.h"

// Runs read_time_points on arbitrary bytes served as a file. The sizes are set after quiet_run,
// which clears them, and before allocate_startup_arrays; MaxTimePoint may be 0, the other sizes
// start at 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  fuzz::quiet_run();
  fuzz::Bytes b{data, size};
  NoSubject = 1 + b.take() % 24;
  MaxTimePoint = b.take() % 16;
  DimSPD = 1 + b.take() % 3;
  NoCovariate = 1 + b.take() % 6;
  NoParam = NoCovariate * DimSPD;
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    allocate_startup_arrays(study);
    read_time_points(path, study);
  });
  return 0;
}
