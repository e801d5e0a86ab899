// torva_make_study: writes a small synthetic longitudinal study in torva's input formats
// and prints, on one line, the fourteen arguments that run torva on it.
//
// The study: NoSubject subjects in two groups, each imaged a few times at known times; a
// design with an intercept, the group (0/1) and the time in years (NoCovariate = 3); a mask
// that is an ellipsoid inside the grid (so every border voxel is outside); and images of
// DimSPD components, each the sum of a baseline with a gentle spatial gradient, a subject
// random effect (global plus per voxel), a linear time trend, a group effect confined to a
// smooth blob, and noise. A few in-mask voxels carry constant images. The constraint file
// tests the group effect of every component. With --noise ar the subject effects belong to
// each voxel alone and the noise is correlated over a subject's images; with --null there is
// no group effect either, so every voxel's test is a draw under the null hypothesis.
//
// Output is a function of the options alone: every random number comes from a counter-based
// generator (splitmix64 of the seed and the draw's coordinates, Box-Muller for normals), so
// the same options give byte-identical files on every build and platform with IEEE doubles.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nifti_volume.h"

namespace {

const char *const Usage =
    "usage: torva_make_study --out DIR [options]\n"
    "\n"
    "Writes a synthetic study into DIR (created if missing) and prints the fourteen torva\n"
    "arguments that analyse it, on one line:\n"
    "  DimSPD NoSubject NoCovariate MaxTimePoint TIMEFILE DESIGNFILE MASK IMAGELIST\n"
    "  NCONSTRAINT CONSTRAINTFILE OUTDIR VolDim1 VolDim2 VolDim3\n"
    "OUTDIR is DIR/results (created). Paths are absolute; DIR must not contain blanks.\n"
    "\n"
    "options:\n"
    "  --out DIR            where to write the study (required)\n"
    "  --seed N             random seed (default 1)\n"
    "  --grid D1xD2xD3      VolDim1 x VolDim2 x VolDim3 (default 12x10x6)\n"
    "  --subjects N         number of subjects, at least 2 (default 8)\n"
    "  --images MIN-MAX     images per subject (default 2-4)\n"
    "  --single-image       one subject has exactly one image (the default)\n"
    "  --no-single-image    every subject has MIN..MAX images\n"
    "  --dimspd D           response components per image, 1..3 (default 1)\n"
    "  --width 8|16|32      element width of the images in bits (default 32: float)\n"
    "  --mask-width 8|16|32 element width of the mask (default 8)\n"
    "  --mask-scale F       the mask ellipsoid's semi-axes times F, 0 < F <= 1 (default 1:\n"
    "                       inscribed in the grid, one voxel in from every border)\n"
    "  --effect A           group effect amplitude at the blob centre (default 60; noise sd 3..5)\n"
    "  --noise iid|ar       ar: every voxel draws its own subject effects (no effect shared\n"
    "                       across voxels, so voxels are independent) and a subject's noise is\n"
    "                       correlated over time, 0.6^|dt| for dt years apart (default iid)\n"
    "  --null               a study without any effect: --noise ar --effect 0\n"
    "  --constant N         in-mask voxels with constant images (default 2), alternately all 0\n"
    "                       and all at the study's largest in-mask value\n"
    "  --poison             float images only: a NaN at one in-mask voxel in image 0 and +Inf\n"
    "                       at another in image 1 (their other values are 0)\n"
    "  --poison-masked      the same images as --poison, with the mask 0 at those two voxels\n"
    "  --nifti              write the mask and the images as NIfTI-1 (.nii.gz: uint8, uint16 or\n"
    "                       float32 by width; 2 x 2 x 2.5 mm voxels, the grid's centre at the\n"
    "                       origin) with the same values as the raw volumes\n"
    "  --table              also write study.tsv: one row per image with the columns subject\n"
    "                       (s1, s2, ...), time, group (control or patient) and image (image1..imageD\n"
    "                       for several components, paths relative to DIR); `torva table --model\n"
    "                       \"1 + group + time\" --test group` on it gives this study's design and constraints\n"
    "  --help               this text\n"
    "\n"
    "Files in DIR: time_points.txt, design.txt, mask.dat, images.txt (one volume per line,\n"
    "img_<image>_<component>.dat), constraints.txt; with --nifti mask.nii.gz and\n"
    "img_<image>_<component>.nii.gz instead of the .dat volumes; with --table study.tsv. The same\n"
    "options give the same bytes.\n";

struct Options {
  std::string out;
  std::uint64_t seed = 1;
  int dim1 = 12, dim2 = 10, dim3 = 6;  // VolDim1, VolDim2, VolDim3
  int subjects = 8;
  int images_min = 2, images_max = 4;
  bool single_image = true;
  int dimspd = 1;
  int width = 32;
  int mask_width = 8;
  double mask_scale = 1.0;  // --mask-scale: the mask ellipsoid's semi-axes times this
  double effect = 60.0;
  bool ar_noise = false;  // --noise ar
  int constant = 2;
  bool poison = false;
  bool poison_masked = false;
  bool nifti = false;
  bool table = false;  // --table: also study.tsv
};

[[noreturn]] void usage_error(const std::string &what) {
  std::fprintf(stderr, "torva_make_study: %s\n\n%s", what.c_str(), Usage);
  std::exit(2);
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "torva_make_study: %s\n", what.c_str());
  std::exit(1);
}

bool parse_int(const char *text, long long lo, long long hi, long long *value) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *value = v;
  return true;
}

int int_option(const char *name, const char *text, long long lo, long long hi) {
  long long v = 0;
  if (!parse_int(text, lo, hi, &v))
    usage_error(std::string(name) + " needs a whole number in " + std::to_string(lo) + ".." +
                std::to_string(hi));
  return static_cast<int>(v);
}

int width_option(const char *name, const char *text) {
  const int w = int_option(name, text, 8, 32);
  if (w != 8 && w != 16 && w != 32) usage_error(std::string(name) + " must be 8, 16 or 32");
  return w;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&]() -> const char * {
      if (!next) usage_error(a + " needs a value");
      ++i;
      return next;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (a == "--out") {
      o.out = take();
    } else if (a == "--seed") {
      const char *t = take();
      errno = 0;
      char *end = nullptr;
      const unsigned long long v = std::strtoull(t, &end, 10);
      if (errno || !*t || *end || t[0] == '-') usage_error("--seed needs a non-negative whole number");
      o.seed = v;
    } else if (a == "--grid") {
      const std::string g = take();
      const std::size_t x1 = g.find('x'), x2 = x1 == std::string::npos ? x1 : g.find('x', x1 + 1);
      if (x2 == std::string::npos) usage_error("--grid needs D1xD2xD3");
      o.dim1 = int_option("--grid", g.substr(0, x1).c_str(), 1, 100000);
      o.dim2 = int_option("--grid", g.substr(x1 + 1, x2 - x1 - 1).c_str(), 1, 100000);
      o.dim3 = int_option("--grid", g.substr(x2 + 1).c_str(), 1, 100000);
    } else if (a == "--subjects") {
      o.subjects = int_option("--subjects", take(), 2, 100000);
    } else if (a == "--images") {
      const std::string r = take();
      const std::size_t dash = r.find('-');
      if (dash == std::string::npos) usage_error("--images needs MIN-MAX");
      o.images_min = int_option("--images", r.substr(0, dash).c_str(), 0, 1000);
      o.images_max = int_option("--images", r.substr(dash + 1).c_str(), 1, 1000);
      if (o.images_max < o.images_min) usage_error("--images needs MIN <= MAX");
    } else if (a == "--single-image") {
      o.single_image = true;
    } else if (a == "--no-single-image") {
      o.single_image = false;
    } else if (a == "--dimspd") {
      o.dimspd = int_option("--dimspd", take(), 1, 3);
    } else if (a == "--width") {
      o.width = width_option("--width", take());
    } else if (a == "--mask-width") {
      o.mask_width = width_option("--mask-width", take());
    } else if (a == "--mask-scale") {
      const char *t = take();
      char *end = nullptr;
      o.mask_scale = std::strtod(t, &end);
      if (!*t || *end || !(o.mask_scale > 0.0 && o.mask_scale <= 1.0))
        usage_error("--mask-scale needs a number above 0 and at most 1");
    } else if (a == "--effect") {
      const char *t = take();
      char *end = nullptr;
      o.effect = std::strtod(t, &end);
      if (!*t || *end || !std::isfinite(o.effect)) usage_error("--effect needs a number");
    } else if (a == "--noise") {
      const std::string n = take();
      if (n != "iid" && n != "ar") usage_error("--noise must be iid or ar");
      o.ar_noise = n == "ar";
    } else if (a == "--null") {
      o.ar_noise = true;
      o.effect = 0.0;
    } else if (a == "--constant") {
      o.constant = int_option("--constant", take(), 0, 1000000);
    } else if (a == "--poison") {
      o.poison = true;
    } else if (a == "--poison-masked") {
      o.poison = o.poison_masked = true;
    } else if (a == "--nifti") {
      o.nifti = true;
    } else if (a == "--table") {
      o.table = true;
    } else {
      usage_error("unknown option " + a);
    }
  }
  if (o.out.empty()) usage_error("--out DIR is required");
  if (o.out.find_first_of(" \t\n") != std::string::npos) usage_error("DIR must not contain blanks");
  if (o.poison && o.width != 32) usage_error("--poison and --poison-masked need --width 32");
  if (static_cast<long long>(o.dim1) * o.dim2 * o.dim3 > 50000000LL) usage_error("--grid is too large");
  return o;
}

// ---- Counter-based random numbers ------------------------------------------------------

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Draw kinds, so that no two kinds of draw ever share a counter.
enum Stream : std::uint64_t { kCount = 1, kStep, kSubject, kSubjectVoxel, kNoise };

std::uint64_t draw(std::uint64_t seed, Stream s, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                   std::uint64_t d) {
  std::uint64_t h = splitmix64(seed);
  for (std::uint64_t v : {static_cast<std::uint64_t>(s), a, b, c, d}) h = splitmix64(h ^ v);
  return h;
}

// Uniform in (0, 1]: 53 random bits.
double uniform(std::uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) * 0x1p-53; }

// Standard normal by Box-Muller from two independent uniforms of the same coordinates.
double normal(std::uint64_t seed, Stream s, std::uint64_t a, std::uint64_t b, std::uint64_t c,
              std::uint64_t d) {
  const std::uint64_t h = draw(seed, s, a, b, c, d);
  const double u1 = uniform(h), u2 = uniform(splitmix64(h));
  const double pi = 3.14159265358979323846;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
}

// ---- Files -------------------------------------------------------------------------------

void make_dirs(const std::string &path) {
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && part != "/" && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
        fail("cannot create directory " + part + ": " + std::strerror(errno));
    }
    if (i < path.size()) part += path[i];
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(path + " is not a directory");
}

std::FILE *open_out(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write " + path + ": " + std::strerror(errno));
  return f;
}

void close_out(std::FILE *f, const std::string &path) {
  if (std::ferror(f) || std::fclose(f) != 0) fail("error writing " + path);
}

// The value as an element of the given width holds it: the nearest float, or for the
// integer widths rounded to nearest and clamped to the element range.
double stored(double v, int width) {
  if (width == 32) return static_cast<float>(v);
  const double top = width == 8 ? 255.0 : 65535.0;
  const double r = std::floor(v + 0.5);
  return r < 0.0 ? 0.0 : (r > top ? top : r);
}

// A volume of values in scan order, written little-endian at the given width (as stored()).
void write_volume(const std::string &path, const std::vector<double> &values, int width) {
  std::vector<unsigned char> bytes;
  bytes.reserve(values.size() * static_cast<std::size_t>(width / 8));
  for (double v : values) {
    if (width == 32) {
      const float f = static_cast<float>(v);
      std::uint32_t u;
      std::memcpy(&u, &f, sizeof u);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(u >> (8 * b)));
    } else {
      const unsigned u = static_cast<unsigned>(stored(v, width));
      bytes.push_back(static_cast<unsigned char>(u & 0xFF));
      if (width == 16) bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
  }
  std::FILE *f = open_out(path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  close_out(f, path);
}

// The volume stem + ".dat" (raw) or stem + ".nii.gz" (--nifti, the same values); returns
// the file's name.
std::string put_volume(const Options &o, const std::string &stem, const std::vector<double> &values, int width) {
  if (!o.nifti) {
    write_volume(stem + ".dat", values, width);
    return stem + ".dat";
  }
  std::vector<double> held(values.size());
  for (std::size_t v = 0; v < values.size(); ++v) held[v] = width == 32 ? values[v] : stored(values[v], width);
  std::string error;
  if (!write_nifti_volume_file(stem + ".nii.gz", held, width, o.dim1, o.dim2, o.dim3, error)) fail(error);
  return stem + ".nii.gz";
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  make_dirs(o.out);
  char *real = ::realpath(o.out.c_str(), nullptr);
  if (!real) fail("cannot resolve " + o.out);
  const std::string dir = real;
  std::free(real);
  if (dir.find_first_of(" \t\n") != std::string::npos) fail("the directory path contains blanks: " + dir);
  const std::string results = dir == "/" ? "/results" : dir + "/results";
  make_dirs(results);
  const std::string base = dir == "/" ? "" : dir;

  const std::uint64_t seed = o.seed;
  const int D = o.dimspd, NS = o.subjects, d1 = o.dim1, d2 = o.dim2, d3 = o.dim3;
  const std::size_t nvox = static_cast<std::size_t>(d1) * d2 * d3;

  // Subjects: image counts, times (years, three decimals, first at 0, steps 0.5..1.5), group.
  std::vector<int> count(NS);
  std::vector<std::vector<double>> times(NS);
  std::vector<int> group(NS);
  for (int s = 0; s < NS; ++s) {
    const int span = o.images_max - o.images_min + 1;
    count[s] = o.images_min + static_cast<int>(draw(seed, kCount, s, 0, 0, 0) % static_cast<std::uint64_t>(span));
    if (o.single_image && s == NS - 1) count[s] = 1;
    double t = 0.0;
    for (int k = 0; k < count[s]; ++k) {
      if (k > 0) t += 0.5 + uniform(draw(seed, kStep, s, k, 0, 0));
      times[s].push_back(std::floor(t * 1000.0 + 0.5) / 1000.0);
    }
    group[s] = s >= NS / 2 ? 1 : 0;
  }
  int total = 0, maxcount = 0;
  for (int c : count) {
    total += c;
    if (c > maxcount) maxcount = c;
  }
  if (o.poison && total < 2) fail("--poison needs at least two images");

  // Mask: the ellipsoid inscribed in the grid, one voxel in from every border (its semi-axes
  // times --mask-scale).
  auto centre = [](int d) { return (d - 1) / 2.0; };
  auto radius = [&o](int d) { return std::max(((d - 1) / 2.0 - 0.5) * o.mask_scale, 0.5); };
  std::vector<char> inside(nvox, 0);
  std::vector<std::size_t> in_mask;
  {
    std::size_t v = 0;
    for (int i = 0; i < d3; ++i)
      for (int j = 0; j < d1; ++j)
        for (int k = 0; k < d2; ++k, ++v) {
          const double a = (i - centre(d3)) / radius(d3), b = (j - centre(d1)) / radius(d1),
                       c = (k - centre(d2)) / radius(d2);
          if (a * a + b * b + c * c <= 1.0 + 1e-12) {
            inside[v] = 1;
            in_mask.push_back(v);
          }
        }
  }
  const std::size_t special = static_cast<std::size_t>(o.constant) + (o.poison ? 2 : 0);
  if (in_mask.size() < special + 1)
    fail("the grid's mask has " + std::to_string(in_mask.size()) + " voxels; too few for " +
         std::to_string(o.constant) + " constant voxels" + (o.poison ? " and two poisoned ones" : ""));
  // Constant voxels: the first in-mask voxels in scan order; poisoned: the last two.
  std::vector<int> role(nvox, -1);  // -1 ordinary, k >= 0 constant voxel k, -2 NaN, -3 +Inf
  for (int k = 0; k < o.constant; ++k) role[in_mask[static_cast<std::size_t>(k)]] = k;
  std::size_t nan_voxel = nvox, inf_voxel = nvox;
  if (o.poison) {
    nan_voxel = in_mask[in_mask.size() - 1];
    inf_voxel = in_mask[in_mask.size() - 2];
    role[nan_voxel] = -2;
    role[inf_voxel] = -3;
  }
  std::string mask_name;
  {
    std::vector<double> mask(nvox, 0.0);
    for (std::size_t v : in_mask) mask[v] = 1.0;
    if (o.poison_masked) mask[nan_voxel] = mask[inf_voxel] = 0.0;
    mask_name = put_volume(o, base + "/mask", mask, o.mask_width);
  }

  // Model, in units that fit 8-bit elements; 16-bit elements carry 256 times the value.
  const double baseline[3] = {100.0, 70.0, 110.0};
  const double gradient[3] = {8.0, -6.0, 10.0};      // across the fastest axis
  const double subject_sd[3] = {6.0, 4.0, 8.0};      // global subject effect
  const double subject_voxel_sd[3] = {2.0, 1.5, 2.5};
  const double slope[3] = {3.0, -2.0, 4.0};          // per year
  const double effect_share[3] = {1.0, 0.6, 0.8};
  const double noise_sd[3] = {4.0, 3.0, 5.0};
  const double scale = o.width == 16 ? 256.0 : 1.0;
  // The group effect lives in a smooth blob off the centre of the mask.
  const double bc3 = std::floor(d3 / 2.0), bc1 = std::floor((d1 - 1) * 0.4 + 0.5),
               bc2 = std::floor((d2 - 1) * 0.4 + 0.5);
  const double sigma = std::max(1.0, std::min(std::min(d1, d2), d3) / 4.0);

  // Time-point file, design, images and their list.
  std::FILE *tf = open_out(dir + "/time_points.txt");
  for (int s = 0; s < NS; ++s) std::fprintf(tf, s ? " %d" : "%d", count[s]);
  std::fprintf(tf, "\n");
  for (int s = 0; s < NS; ++s) {
    for (int k = 0; k < count[s]; ++k) std::fprintf(tf, k ? " %.3f" : "%.3f", times[s][k]);
    std::fprintf(tf, "\n");
  }
  close_out(tf, dir + "/time_points.txt");

  // --noise ar: the subject effect of voxel v alone, and noise that follows the subject's
  // earlier images with correlation 0.6^dt (a stationary autoregression in continuous time,
  // the same standard normal draws as the independent noise).
  std::vector<int> first_image(NS, 0);
  for (int s = 1; s < NS; ++s) first_image[s] = first_image[s - 1] + count[s - 1];
  auto correlated = [&](int s, int c, int image, std::size_t v) {
    const double rho = 0.6;
    const int k = image - first_image[s];
    double e = normal(seed, kNoise, first_image[s], c, v, 0);
    for (int m = 1; m <= k; ++m) {
      const double r = std::pow(rho, times[s][m] - times[s][m - 1]);
      e = r * e + std::sqrt(1.0 - r * r) * normal(seed, kNoise, first_image[s] + m, c, v, 0);
    }
    return subject_sd[c] * normal(seed, kSubjectVoxel, s, c, v, 0) + noise_sd[c] * e;
  };

  // An ordinary voxel's image element, as the file stores it.
  auto ordinary = [&](int s, int c, int image, double t, int i, int j, int kk, std::size_t v) {
    const double u = subject_sd[c] * normal(seed, kSubject, s, c, 0, 0);
    const double r2 = ((i - bc3) * (i - bc3) + (j - bc1) * (j - bc1) + (kk - bc2) * (kk - bc2)) / (sigma * sigma);
    const double blob = std::exp(-0.5 * r2);
    const double along = d2 > 1 ? kk / static_cast<double>(d2 - 1) - 0.5 : 0.0;
    double value = o.ar_noise ? baseline[c] + gradient[c] * along + slope[c] * t +
                                    o.effect * effect_share[c] * group[s] * blob + correlated(s, c, image, v)
                              : baseline[c] + gradient[c] * along + u + subject_voxel_sd[c] * normal(seed, kSubjectVoxel, s, c, v, 0) +
                                    slope[c] * t + o.effect * effect_share[c] * group[s] * blob +
                                    noise_sd[c] * normal(seed, kNoise, image, c, v, 0);
    if (!inside[v]) value *= 0.25;  // dim tissue outside the mask
    return stored(value * scale, o.width);
  };

  // The constant voxels other than the zero one hold the largest in-mask value of the
  // study, so that torva's constancy test (responses scaled by that maximum to exactly 10)
  // recognises them without rounding trouble.
  double largest = 0.0;
  {
    int image = 0;
    for (int s = 0; s < NS; ++s)
      for (int k = 0; k < count[s]; ++k, ++image)
        for (int c = 0; c < D; ++c) {
          std::size_t v = 0;
          for (int i = 0; i < d3; ++i)
            for (int j = 0; j < d1; ++j)
              for (int kk = 0; kk < d2; ++kk, ++v)
                if (inside[v] && role[v] == -1) largest = std::max(largest, ordinary(s, c, image, times[s][k], i, j, kk, v));
        }
  }

  std::FILE *df = open_out(dir + "/design.txt");
  std::FILE *lf = open_out(dir + "/images.txt");
  std::vector<double> volume(nvox);
  int image = 0;
  for (int s = 0; s < NS; ++s)
    for (int k = 0; k < count[s]; ++k, ++image) {
      const double t = times[s][k];
      std::fprintf(df, "1 %d %.3f\n", group[s], t);
      for (int c = 0; c < D; ++c) {
        std::size_t v = 0;
        for (int i = 0; i < d3; ++i)
          for (int j = 0; j < d1; ++j)
            for (int kk = 0; kk < d2; ++kk, ++v) {
              double value;
              if (role[v] >= 0) {
                value = role[v] % 2 == 0 ? 0.0 : largest;
              } else if (role[v] == -2 || role[v] == -3) {
                value = 0.0;
                if (role[v] == -2 && image == 0 && c == 0) value = std::nan("");
                if (role[v] == -3 && image == 1 && c == 0) value = HUGE_VAL;
              } else {
                value = ordinary(s, c, image, t, i, j, kk, v);
              }
              volume[v] = value;
            }
        const std::string name =
            put_volume(o, base + "/img_" + std::to_string(image) + "_" + std::to_string(c), volume, o.width);
        std::fprintf(lf, "%s\n", name.c_str());
      }
    }
  close_out(df, dir + "/design.txt");
  close_out(lf, dir + "/images.txt");

  // The same study as one table: a row per image, the times and the image names as above.
  if (o.table) {
    std::FILE *sf = open_out(dir + "/study.tsv");
    std::fprintf(sf, "subject\ttime\tgroup");
    for (int c = 0; c < D; ++c) {
      if (D == 1)
        std::fprintf(sf, "\timage");
      else
        std::fprintf(sf, "\timage%d", c + 1);
    }
    std::fprintf(sf, "\n");
    const char *ext = o.nifti ? ".nii.gz" : ".dat";
    int row = 0;
    for (int s = 0; s < NS; ++s)
      for (int k = 0; k < count[s]; ++k, ++row) {
        std::fprintf(sf, "s%d\t%.3f\t%s", s + 1, times[s][k], group[s] ? "patient" : "control");
        for (int c = 0; c < D; ++c) std::fprintf(sf, "\timg_%d_%d%s", row, c, ext);
        std::fprintf(sf, "\n");
      }
    close_out(sf, dir + "/study.tsv");
  }

  // Constraints: the group coefficient of every component is 0; the listed block is I.
  const int NoCovariate = 3, NoParam = NoCovariate * D;
  std::FILE *cf = open_out(dir + "/constraints.txt");
  for (int c = 0; c < D; ++c) {
    for (int m = 0; m < NoParam; ++m) std::fprintf(cf, m ? " %d" : "%d", m == c * NoCovariate + 1 ? 1 : 0);
    std::fprintf(cf, "\n");
  }
  for (int c = 0; c < D; ++c) std::fprintf(cf, c ? " 0" : "0");
  std::fprintf(cf, "\n");
  for (int c = 0; c < D; ++c) std::fprintf(cf, c ? " %d" : "%d", c * NoCovariate + 2);
  std::fprintf(cf, "\n");
  close_out(cf, dir + "/constraints.txt");

  std::printf("%d %d %d %d %s/time_points.txt %s/design.txt %s %s/images.txt %d %s/constraints.txt "
              "%s %d %d %d\n",
              D, NS, NoCovariate, maxcount, base.c_str(), base.c_str(), mask_name.c_str(), base.c_str(), D,
              base.c_str(), results.c_str(), d1, d2, d3);
  return 0;
}
