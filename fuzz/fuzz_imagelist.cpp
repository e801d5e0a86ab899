// Image list reader. Leading bytes: VolDim1..3, TotalImg, DimSPD and the mask; the rest is
// the list. Listed paths resolve in a private folder holding volumes of several sizes; an
// input with a '/' is skipped, so that no path leaves that folder.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "input/input.h"

namespace {

void write_bytes(const char *name, std::size_t n, std::uint8_t seed) {
  std::FILE *f = std::fopen(name, "wb");
  if (!f) std::abort();
  for (std::size_t i = 0; i < n; ++i) std::fputc(static_cast<int>((seed + 37 * i) & 0xff), f);
  std::fclose(f);
}

// The folder of volumes, made once per process and entered; removed at exit.
std::string Folder;
void remove_folder() {
  for (const char *name : {"a", "b", "c", "d", "e"}) std::remove((Folder + "/" + name).c_str());
  rmdir(Folder.c_str());
}

void enter_volume_folder() {
  if (!Folder.empty()) return;
  char tmpl[] = "/tmp/torva_fuzz_volumes_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  Folder = tmpl;
  if (chdir(tmpl) != 0) std::abort();
  write_bytes("a", 8, 1);     // 8 bytes: uint8 for 8 voxels, uint16 for 4, float for 2
  write_bytes("b", 64, 2);
  write_bytes("c", 256, 3);   // arbitrary float bit patterns: NaN and infinities among them
  write_bytes("d", 1000, 4);
  write_bytes("e", 0, 0);
  std::atexit(remove_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace torva;
  if (std::memchr(data, '/', size)) return 0;
  enter_volume_folder();
  Run run(&fuzz::quiet_host());
  fuzz::Bytes b{data, size};
  run.VolDim1 = 1 + b.take() % 4;
  run.VolDim2 = 1 + b.take() % 4;
  run.VolDim3 = 1 + b.take() % 4;
  run.NoVoxel = run.VolDim1 * run.VolDim2 * run.VolDim3;
  run.TotalImg = b.take() % 6;
  run.DimSPD = 1 + b.take() % 3;
  const std::uint8_t mask_bits = b.take();
  fuzz::run_reader([&] {
    Study study;
    study.MaskVolume = FMatrix3(0, run.VolDim3 - 1, 0, run.VolDim1 - 1, 0, run.VolDim2 - 1);
    int g = 0;
    for (int i = 0; i < run.VolDim3; ++i)
      for (int j = 0; j < run.VolDim1; ++j)
        for (int k = 0; k < run.VolDim2; ++k, ++g) {
          study.MaskVolume[i][j][k] = (mask_bits >> (g % 8)) & 1 ? 1.0f : 0.0f;
          if (in_mask(study.MaskVolume[i][j][k])) ++run.NopointSurNew;
        }
    read_images(run, fuzz::as_file(b.data, b.size), study);
  });
  return 0;
}
