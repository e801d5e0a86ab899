// torva_count_rejections: rejection rates of result p-value maps, for the level and power
// benchmarks.
//
//   torva_count_rejections MASK MAP...
//
// MASK is the study's mask volume (8-bit, 16-bit or float elements, told apart by the file
// size as torva does); every MAP is a result volume of -log10 p-values (BrawPMA_h<h>.dat,
// BcorPMA_h<h>.dat, BfdrPMA_h<h>.dat) of the same grid. For each MAP one line:
//   MAP  N  k05 k01 k001  r05 r01 r001
// N the mask voxels (above 0.1), k the number of them with p below 0.05, 0.01 and 0.001
// (value above -log10 of the level), r the same as percentages of N.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_all(const char *path) {
  std::vector<unsigned char> bytes;
  std::FILE *f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "torva_count_rejections: cannot read %s\n", path);
    std::exit(1);
  }
  unsigned char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(f);
  return bytes;
}

float float_at(const std::vector<unsigned char> &b, std::size_t i) {
  const std::uint32_t u = static_cast<std::uint32_t>(b[4 * i]) | static_cast<std::uint32_t>(b[4 * i + 1]) << 8 |
                          static_cast<std::uint32_t>(b[4 * i + 2]) << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: torva_count_rejections MASK MAP...\n");
    return 2;
  }
  const std::vector<unsigned char> mask = read_all(argv[1]);
  for (int a = 2; a < argc; ++a) {
    const std::vector<unsigned char> map = read_all(argv[a]);
    const std::size_t nvox = map.size() / 4;
    if (nvox == 0 || map.size() % 4 != 0 || mask.size() < nvox) {
      std::fprintf(stderr, "torva_count_rejections: %s does not match the mask\n", argv[a]);
      return 1;
    }
    const std::size_t width = mask.size() >= 4 * nvox ? 4 : mask.size() >= 2 * nvox ? 2 : 1;
    const double levels[3] = {0.05, 0.01, 0.001};
    long n = 0, k[3] = {0, 0, 0};
    for (std::size_t g = 0; g < nvox; ++g) {
      double m;
      if (width == 4)
        m = float_at(mask, g);
      else if (width == 2)
        m = mask[2 * g] | mask[2 * g + 1] << 8;
      else
        m = mask[g];
      if (!(m > 0.1)) continue;
      ++n;
      const double v = float_at(map, g);
      for (int l = 0; l < 3; ++l)
        if (v > -std::log10(levels[l])) ++k[l];
    }
    std::printf("%s %ld %ld %ld %ld %.3f %.3f %.3f\n", argv[a], n, k[0], k[1], k[2], 100.0 * k[0] / (n ? n : 1),
                100.0 * k[1] / (n ? n : 1), 100.0 * k[2] / (n ? n : 1));
  }
  return 0;
}
