// Constraint file reader. Leading bytes: NoCovariate, DimSPD, the requested row count
// (-3..12, with or without a half).
#include "fuzz/fuzz_support.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  run.NoSubject = 4;
  run.MaxTimePoint = 3;
  run.NoCovariate = 1 + b.take() % 6;
  run.DimSPD = 1 + b.take() % 3;
  run.NoParam = run.NoCovariate * run.DimSPD;
  const std::uint8_t r = b.take();
  const double requested = static_cast<double>(r % 16) - 3.0 + ((r & 0x80) ? 0.5 : 0.0);
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    allocate_startup_arrays(run, study);
    read_constraints(run, requested, path, study);
    check_study(run, study);
  });
  return 0;
}
