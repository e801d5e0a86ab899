// Calibrated maps (--fwe --calibrate): whole runs of the stand-alone program on small generated
// studies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

using e2e::Outcome;
using e2e::files_in;
using e2e::read_file;
using e2e::torva_cmd;
using testing::HasSubstr;

namespace {

const int Scales[3] = {1, 5, 6};


// The study's design rewritten: column 2 (the group) replaced by a value that changes from
// image to image, so that the intercept alone is constant within every subject; testing the
// intercept under --fwe perm then leaves the design as it is, and every resample repeats the
// observed analysis.
void make_group_column_vary(const std::string &design) {
  std::istringstream in(read_file(design));
  std::ostringstream out;
  double a, g, t;
  int row = 0;
  while (in >> a >> g >> t) out << a << " " << 0.25 * ((row++ * 7) % 5) + 0.1 * t << " " << t << "\n";
  std::ofstream(design) << out.str();
}

// The bin of a -log10 p value: the edges k / 100 (k = 1..2000) at or below it.
int bin_of(float x) {
  int bin = 0;
  for (int k = 1; k <= 2000; ++k)
    if (static_cast<double>(x) >= static_cast<double>(k) / 100.0) bin = k;
  return bin;
}

// Benjamini-Hochberg adjusted p-values, n p_(k) / k with the running minimum from the top.
std::vector<float> bh(const std::vector<float> &p) {
  const std::size_t n = p.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&p](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<float> adjusted(n);
  double running = 1.0;
  for (std::size_t k = n; k >= 1; --k) {
    running = std::min(running, static_cast<double>(n) * static_cast<double>(p[order[k - 1]]) / static_cast<double>(k));
    adjusted[order[k - 1]] = static_cast<float>(running);
  }
  return adjusted;
}

}  // namespace

// With every resample equal to the observed analysis (perm of the intercept), a class's
// pooled null is B copies of its voxels' observed values, so each voxel's calibrated p is a
// count over the observed map: (1 + B #{u in the class: bin(u) >= bin(v)}) / (1 + B n_class).
// The classes are recomputed here from the grid positions of the analysed voxels (the
// neighbour count at the scale's reach, banded from the full count down into bands of at least
// a tenth of the voxels). The same run lists the new files after the adjusted maps, with their
// NIfTI twins, gives the same bytes with 1 and 2 threads, and leaves every other file as the
// run without --calibrate writes it.
TEST(Calibrate, CalibratedPIsADirectCountOverTheClassWhenEveryResampleRepeatsTheObservedAnalysis) {
  const e2e::TempDir dir("cal");
  const std::vector<std::string> args = e2e::make_study(dir.path() + "/study", "--seed 9 --grid 10x8x5 --subjects 6");
  ASSERT_EQ(args.size(), 14u);
  make_group_column_vary(args[5]);
  std::ofstream(args[9]) << "1 0 0\n0\n1\n";
  const std::string off = dir.path() + "/off", one = dir.path() + "/one", two = dir.path() + "/two";
  for (const std::string &d : {off, one, two}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string fwe = "--nifti --fdr 0.05 --fwe perm --resamples 19 --fwe-seed 4 ";
  const Outcome o = e2e::run(torva_cmd(fwe + "--threads 2", args, off));
  const Outcome r1 = e2e::run(torva_cmd(fwe + "--threads 1 --calibrate", args, one));
  const Outcome r2 = e2e::run(torva_cmd(fwe + "--threads 2 --calibrate", args, two));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
  ASSERT_EQ(r2.status, 0) << r2.out << r2.err;

  // The lists: the run without the option, then per scale BcalPMA and BcalfdrPMA.
  std::vector<std::string> added;
  for (int h : Scales)
    for (const char *stem : {"BcalPMA_h", "BcalfdrPMA_h"}) added.push_back(stem + std::to_string(h));
  std::vector<std::string> list = e2e::lines_of(e2e::neutral(read_file(off + "/OutputFilenames.txt"), off));
  std::vector<std::string> twins = e2e::lines_of(e2e::neutral(read_file(off + "/OutputNifti.txt"), off));
  ASSERT_EQ(list.back(), "@OUT@/BfwePMA_h6.dat");
  for (const std::string &a : added) {
    list.push_back("@OUT@/" + a + ".dat");
    twins.push_back("@OUT@/" + a + ".nii.gz");
  }
  EXPECT_EQ(e2e::lines_of(e2e::neutral(read_file(one + "/OutputFilenames.txt"), one)), list);
  EXPECT_EQ(e2e::lines_of(e2e::neutral(read_file(one + "/OutputNifti.txt"), one)), twins);
  std::vector<std::string> want_files = files_in(off);
  for (const std::string &a : added) {
    want_files.push_back(a + ".dat");
    want_files.push_back(a + ".nii.gz");
  }
  std::sort(want_files.begin(), want_files.end());
  EXPECT_EQ(files_in(one), want_files);
  for (const std::string &f : files_in(one)) {
    if (f == "TORVA_run_log.txt" || f == "OutputFilenames.txt" || f == "OutputNifti.txt") continue;
    EXPECT_TRUE(read_file(one + "/" + f) == read_file(two + "/" + f)) << f;
    if (e2e::exists(off + "/" + f)) {
      EXPECT_TRUE(read_file(one + "/" + f) == read_file(off + "/" + f)) << f;
    }
  }
  EXPECT_EQ(e2e::neutral(r1.out, one), e2e::neutral(o.out, off));
  const std::string log = read_file(one + "/TORVA_run_log.txt");
  EXPECT_THAT(log, HasSubstr("\nCalibrated p-values: each voxel against the resampled null of its neighbour-count "
                             "class\n"));

  // Grid positions of the analysed voxels (a positive variance).
  const int d1 = std::stoi(args[11]), d2 = std::stoi(args[12]), d3 = std::stoi(args[13]);
  const std::vector<float> variance = e2e::read_floats(one + "/BetaSTD_h1_P1.dat");
  ASSERT_EQ(variance.size(), static_cast<std::size_t>(d1) * d2 * d3);
  const auto analysed = [&](int i, int j, int k) {
    return i >= 0 && i < d3 && j >= 0 && j < d1 && k >= 0 && k < d2 &&
           variance[(static_cast<std::size_t>(i) * d1 + j) * d2 + k] > 0.0f;
  };
  const int B = 19;
  int significant_somewhere = 0;
  for (int s = 0; s < 3; ++s) {
    const int h = Scales[s];
    SCOPED_TRACE(h);
    const int reach = h == 1 ? 0 : h == 5 ? 1 : 2;  // squared distances the scale's weights reach
    const std::string tag = "_h" + std::to_string(h);
    const std::vector<float> raw = e2e::read_floats(one + "/BrawPMA" + tag + ".dat");
    const std::vector<float> cal = e2e::read_floats(one + "/BcalPMA" + tag + ".dat");
    const std::vector<float> calfdr = e2e::read_floats(one + "/BcalfdrPMA" + tag + ".dat");
    std::vector<std::size_t> where;
    std::vector<int> count;
    for (int i = 0; i < d3; ++i)
      for (int j = 0; j < d1; ++j)
        for (int k = 0; k < d2; ++k) {
          if (!analysed(i, j, k)) continue;
          int c = 0;
          for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b)
              for (int e = -1; e <= 1; ++e)
                if (a * a + b * b + e * e <= reach && analysed(i + a, j + b, k + e)) ++c;
          where.push_back((static_cast<std::size_t>(i) * d1 + j) * d2 + k);
          count.push_back(c);
        }
    const std::size_t n = where.size();
    ASSERT_GT(n, 40u);
    // Bands of at least a tenth of the voxels from the largest count down; a short remainder
    // joins the band above.
    std::map<int, long> per_count;
    for (int c : count) ++per_count[c];
    const long least = static_cast<long>((n + 9) / 10);
    std::vector<std::pair<int, int>> bands;  // (low, high)
    long held = 0;
    int top = -1, bottom = -1;
    for (auto it = per_count.rbegin(); it != per_count.rend(); ++it) {
      if (top < 0) top = it->first;
      bottom = it->first;
      held += it->second;
      if (held >= least) {
        bands.push_back({bottom, top});
        top = -1;
        held = 0;
      }
    }
    if (top >= 0) bands.back().first = bottom;
    std::string classes;
    std::vector<int> band(n);
    for (std::size_t v = 0; v < n; ++v)
      for (std::size_t b = 0; b < bands.size(); ++b)
        if (count[v] >= bands[b].first && count[v] <= bands[b].second) band[v] = static_cast<int>(b);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      long members = 0;
      for (std::size_t v = 0; v < n; ++v) members += band[v] == static_cast<int>(b);
      classes += (b ? ", " : "") + std::to_string(bands[b].first) +
                 (bands[b].first == bands[b].second ? "" : "-" + std::to_string(bands[b].second)) + ": " +
                 std::to_string(members);
    }
    if (h == 6) {
      EXPECT_GT(bands.size(), 2u) << classes;  // the boundary is not one class
    }
    EXPECT_THAT(log, HasSubstr("Calibrated scale " + std::to_string(h) + ": classes (neighbour counts: voxels) " +
                               classes + "\n"));

    std::vector<float> p(n);
    int at_05 = 0;
    for (std::size_t v = 0; v < n; ++v) {
      long above = 0, members = 0;
      for (std::size_t u = 0; u < n; ++u) {
        if (band[u] != band[v]) continue;
        ++members;
        above += bin_of(raw[where[u]]) >= bin_of(raw[where[v]]);
      }
      const double want = (1.0 + B * above) / (1.0 + B * members);
      ASSERT_EQ(cal[where[v]], static_cast<float>(-std::log10(want))) << "voxel " << where[v];
      p[v] = static_cast<float>(want);
      at_05 += want <= 0.05;
    }
    significant_somewhere += at_05;
    EXPECT_THAT(log, HasSubstr("Calibrated scale " + std::to_string(h) + ": " + std::to_string(at_05) +
                               " voxels with calibrated p <= 0.05\n"));
    EXPECT_THAT(r1.err, HasSubstr("torva: calibrated: " + std::to_string(at_05) +
                                  " voxels with calibrated p <= 0.05 at scale " + std::to_string(h) + "\n"));
    const std::vector<float> adjusted = bh(p);
    int discoveries = 0;
    for (std::size_t v = 0; v < n; ++v) {
      EXPECT_EQ(calfdr[where[v]], static_cast<float>(-std::log10(static_cast<double>(adjusted[v])))) << where[v];
      discoveries += adjusted[v] < 0.05f;
    }
    EXPECT_THAT(log, HasSubstr("Calibrated scale " + std::to_string(h) + ": " + std::to_string(discoveries) +
                               " voxels with FDR-adjusted calibrated p < 0.05\n"));
    // Not analysed: 0.0.
    for (std::size_t g = 0; g < cal.size(); ++g)
      if (variance[g] == 0.0f) {
        EXPECT_TRUE(cal[g] == 0.0f && calfdr[g] == 0.0f) << g;
      }
  }
  EXPECT_GT(significant_somewhere, 0);  // the counts are not all of one value
}

// --calibrate pools the resamples of --fwe: without it the call is malformed, refused before
// anything is written, as the option table's refusals are.
TEST(Calibrate, CalibrateWithoutFweIsAUsageError) {
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  const e2e::TempDir dir("calnofwe");
  for (const char *options : {"--calibrate", "--calibrate --fwe off --fdr 0.05", "--dry-run --calibrate"}) {
    SCOPED_TRACE(options);
    const Outcome r = e2e::run(torva_cmd(options, study.args, dir.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torva: --calibrate: the calibrated maps pool the resamples of --fwe, so it needs --fwe "
                     "wild|perm\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
  }
}

// The dry run counts the calibration in the resampling stage: its histograms (at most ten
// classes per scale of 2001 64-bit bins, 0.46 MiB) and its per-voxel arrays.
TEST(Calibrate, DryRunCountsTheHistogramsInTheResamplingStage) {
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  const auto stage = [&](const std::string &options) {
    const Outcome r = e2e::run(std::string(TORVA_EXE) + " --dry-run --threads 1 --fwe wild " + options + " " +
                               e2e::join(study.args));
    double mib = -1.0;
    for (const std::string &line : e2e::lines_of(r.out))
      std::sscanf(line.c_str(), "Resampling stage (--fwe wild): %lf MiB", &mib);
    return mib;
  };
  const double without = stage(""), with = stage("--calibrate");
  ASSERT_GT(without, 0.0);
  EXPECT_NEAR(with - without, 0.46, 0.11);
}
