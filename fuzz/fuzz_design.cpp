// Design matrix reader. Leading bytes: TotalImg, NoCovariate.
#include "fuzz/fuzz_support.h"
#include "input/input.h"

// Runs read_design on arbitrary bytes served as a file; quiet_run clears the run-wide values, so
// TotalImg (0 to 95) and NoCovariate (1 to 8) follow it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  fuzz::quiet_run();
  fuzz::Bytes b{data, size};
  TotalImg = b.take() % 96;
  NoCovariate = 1 + b.take() % 8;
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    read_design(path, study);
  });
  return 0;
}
