// Volume reader through the mask. Leading bytes: VolDim1, VolDim2, VolDim3 (0 included, to
// reach the refusal).
#include "fuzz/fuzz_support.h"
#include "input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  run.VolDim1 = b.take() % 17;
  run.VolDim2 = b.take() % 17;
  run.VolDim3 = b.take() % 17;
  const char *path = fuzz::as_file(b.data, b.size);
  fuzz::run_reader([&] {
    Study study;
    read_mask(run, path, study);
  });
  return 0;
}
