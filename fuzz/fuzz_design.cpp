// Design matrix reader. Leading bytes: TotalImg, NoCovariate.
#include "fuzz/fuzz_support.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  // 0 to 95, zero included: a byte of 96 wraps to 0.
  run.TotalImg = b.take() % 96;
  run.NoCovariate = 1 + b.take() % 8;
  // b has moved past the two size bytes, so the file holds the rest alone.
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    read_design(run, path, study);
  });
  return 0;
}
