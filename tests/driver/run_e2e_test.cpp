// Whole runs of the stand-alone program on generated studies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "volumeio/volumeio.h"

using e2e::Outcome;
using e2e::read_file;
using testing::HasSubstr;

namespace {

std::string torva_command(const std::vector<std::string> &args) {
  return std::string(TORVA_EXE) + " " + e2e::join(args);
}

// The shared study and one complete run of it into a results folder of this process,
// shared by the tests of this file and removed when the process ends.
struct Study {
  std::string dir;                // the shared study's folder (read only)
  std::vector<std::string> args;  // its arguments, OUTDIR replaced by `results`
  e2e::TempDir results{"run"};
  Outcome outcome{-1, "", ""};

  Study() : dir(e2e::shared_study().dir), args(e2e::shared_study().args) {
    if (args.size() != 14) return;
    args[10] = results.path();
    outcome = e2e::run(torva_command(args));
  }
};

Study &default_study() {
  static Study s;
  return s;
}

// A shell prefix that caps the address space of the command at 256 MiB; empty when the
// program is built with AddressSanitizer, whose shadow memory alone exceeds any such cap.
#ifdef TORVA_TEST_ASAN
const char *const MemoryCap = "";
#else
const char *const MemoryCap = "ulimit -v 262144 && ";
#endif

int arg_int(const std::vector<std::string> &args, int i) { return std::atoi(args[i].c_str()); }

std::vector<std::string> with_arg(std::vector<std::string> args, int i, const std::string &value) {
  args[i] = value;
  return args;
}

}  // namespace

TEST(CommandLine, HelpUsageAndArgumentErrors) {
  const Outcome help = e2e::run(std::string(TORVA_EXE) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: torva DimSPD NoSubject"));
  EXPECT_THAT(help.out, HasSubstr("CONSTRAINTFILE"));
  EXPECT_EQ(e2e::run(std::string(TORVA_EXE) + " -h").status, 0);

  const Outcome few = e2e::run(std::string(TORVA_EXE) + " 1 2 3");
  EXPECT_EQ(few.status, 2);
  EXPECT_THAT(few.err, HasSubstr("usage: torva"));
  EXPECT_TRUE(few.out.empty());

  std::vector<std::string> args(14, "x");
  for (int i : {0, 1, 2, 3, 8, 11, 12, 13}) args[i] = "1";
  args[12] = "twelve";
  const Outcome bad = e2e::run(torva_command(args));
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("VolDim2"));
  EXPECT_THAT(bad.err, HasSubstr("twelve"));
}

TEST(Run, CompleteRunWritesTheSeventeenLogLines) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  ASSERT_EQ(s.outcome.status, 0) << s.outcome.out << s.outcome.err;
  const std::vector<std::string> &a = s.args;
  const std::vector<std::string> log = e2e::lines_of(read_file(a[10] + "/TORVA_run_log.txt"));
  ASSERT_EQ(log.size(), 19u);  // seventeen lines, the counts line framed by two empty lines
  EXPECT_EQ(log[0], "Output directory:" + a[10]);
  EXPECT_EQ(log[1], "Dimension of response that mexfunction read:" + a[0]);
  EXPECT_EQ(log[2], "number of subjects that mexfunction read:" + a[1]);
  EXPECT_EQ(log[3], "number of covairiates that mexfunction read:" + a[2]);
  EXPECT_EQ(log[4], "maximum number of timepoint for each suject that mexfunction read:" + a[3]);
  EXPECT_EQ(log[5], "file name containing Time points that mexfunction read:" + a[4]);
  EXPECT_EQ(log[6], "design matrix file name:" + a[5]);
  EXPECT_EQ(log[7], "mask image name:" + a[6]);
  EXPECT_EQ(log[8], "Input Image Matrix Filename:" + a[7]);
  EXPECT_EQ(log[9], "");
  EXPECT_THAT(log[10], testing::MatchesRegex("TotalImg=[0-9]+, DimSPD=" + a[0]));
  EXPECT_EQ(log[11], "");
  EXPECT_EQ(log[12], "number of rows of constraint matrix that mexfunction read:" + a[8]);
  EXPECT_EQ(log[13], "constraint matrix name:" + a[9]);
  EXPECT_EQ(log[14], "END OF STEP 1: Carry out voxel-wise Wald test.");
  EXPECT_THAT(log[15], testing::MatchesRegex("pointINDX=[0-9]+, NopointSurNew=[0-9]+, NopointSur=[0-9]+, newindex=[0-9]+"));
  EXPECT_EQ(log[16], "END OF STEP 2: Define the neighborhoods at each voxel");
  EXPECT_EQ(log[17], "END OF STEP 3: Adaptive and Weighted Testing and Estimation");
  EXPECT_EQ(log[18], "END OF MEXFUNCTION TORVA.");

  int pointINDX, NopointSurNew, NopointSur, newindex;
  ASSERT_EQ(std::sscanf(log[15].c_str(), "pointINDX=%d, NopointSurNew=%d, NopointSur=%d, newindex=%d",
                        &pointINDX, &NopointSurNew, &NopointSur, &newindex), 4);
  EXPECT_EQ(pointINDX, NopointSurNew + 1);
  EXPECT_EQ(newindex, NopointSur + 1);
  EXPECT_GT(NopointSur, 0);

  // Console: banners in order, closing line last.
  const std::string &out = s.outcome.out;
  const size_t b1 = out.find("\n END OF STEP 1: Carry out voxel-wise Wald test.\n");
  const size_t b2 = out.find("\n END OF STEP 2: Define the neighborhoods at each voxel\n");
  const size_t b3 = out.find("\n\n END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");
  ASSERT_NE(b1, std::string::npos);
  ASSERT_NE(b2, std::string::npos);
  ASSERT_NE(b3, std::string::npos);
  EXPECT_LT(b1, b2);
  EXPECT_LT(b2, b3);
  EXPECT_THAT(out, testing::EndsWith("\n END OF MEXFUNCTION TORVA.\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Skipped")));
}

TEST(Run, ResultFilesAreListedSizedAndZeroOutsideTheAnalysedSet) {
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  const std::vector<std::string> &a = s.args;
  const int NoParam = arg_int(a, 0) * arg_int(a, 2);
  const int NoVoxel = arg_int(a, 11) * arg_int(a, 12) * arg_int(a, 13);
  const std::string dir = a[10];

  std::vector<std::string> want;
  for (int h : {1, 5, 6})
    for (int p = 1; p <= NoParam; ++p) {
      want.push_back(dir + "/BetaMA_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
      want.push_back(dir + "/BetaSTD_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
    }
  for (int h : {1, 5, 6})
    for (const char *kind : {"BwaldMA", "BrawPMA", "BcorPMA"})
      want.push_back(dir + "/" + kind + "_h" + std::to_string(h) + ".dat");
  const std::vector<std::string> listed = e2e::lines_of(read_file(dir + "/OutputFilenames.txt"));
  ASSERT_EQ(listed, want);
  ASSERT_EQ(listed.size(), static_cast<size_t>(6 * NoParam + 9));

  // The mask as written by the generator (8-bit by default): every result is 0.0 outside it.
  const std::string mask = read_file(a[6]);
  ASSERT_EQ(mask.size(), static_cast<size_t>(NoVoxel));
  std::vector<std::vector<float>> maps;
  for (const std::string &f : listed) {
    SCOPED_TRACE(f);
    const std::string bytes = read_file(f);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(4) * NoVoxel);
    maps.push_back(e2e::read_floats(f));
  }
  int inside = 0, empty_inside = 0;
  for (int g = 0; g < NoVoxel; ++g) {
    bool all_zero = true;
    for (const std::vector<float> &m : maps) all_zero = all_zero && m[g] == 0.0f && !std::signbit(m[g]);
    if (static_cast<unsigned char>(mask[g]) > 0) {
      ++inside;
      if (all_zero) ++empty_inside;
    } else {
      EXPECT_TRUE(all_zero) << "grid point " << g << " outside the mask";
    }
  }
  // The generator puts a voxel of zeros inside the mask: skipped as constant, so 0.0 in
  // every map.
  EXPECT_GE(empty_inside, 1);
  EXPECT_GT(inside, 100);
}

TEST(Run, TwoRunsGiveByteIdenticalResults) {
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  const e2e::TempDir again_dir("again");
  const std::string &other = again_dir.path();
  const Outcome again = e2e::run(torva_command(with_arg(s.args, 10, other)));
  ASSERT_EQ(again.status, 0);
  for (const std::string &f : e2e::lines_of(read_file(s.args[10] + "/OutputFilenames.txt"))) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(other + name)) << name;
  }
}

TEST(Run, StoppedVoxelsKeepThePreviousScale) {
  // A voxel whose scale-6 coefficients all equal its scale-5 ones stopped at scale 6 (a fit
  // of new weights does not land on the same floats): its test values must be scale 5's.
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  const std::string dir = s.args[10];
  const int NoParam = arg_int(s.args, 0) * arg_int(s.args, 2);
  std::vector<std::vector<float>> b5, b6;
  for (int p = 1; p <= NoParam; ++p) {
    b5.push_back(e2e::read_floats(dir + "/BetaMA_h5_P" + std::to_string(p) + ".dat"));
    b6.push_back(e2e::read_floats(dir + "/BetaMA_h6_P" + std::to_string(p) + ".dat"));
  }
  const std::vector<float> w5 = e2e::read_floats(dir + "/BwaldMA_h5.dat");
  const std::vector<float> w6 = e2e::read_floats(dir + "/BwaldMA_h6.dat");
  const std::vector<float> p5 = e2e::read_floats(dir + "/BrawPMA_h5.dat");
  const std::vector<float> p6 = e2e::read_floats(dir + "/BrawPMA_h6.dat");
  int stopped = 0, moved = 0;
  for (size_t g = 0; g < w5.size(); ++g) {
    if (w5[g] == 0.0f && b5[0][g] == 0.0f) continue;  // not analysed
    bool same = true;
    for (int p = 0; p < NoParam; ++p) same = same && b5[p][g] == b6[p][g];
    if (same) {
      ++stopped;
      EXPECT_EQ(w5[g], w6[g]) << g;
      EXPECT_EQ(p5[g], p6[g]) << g;
    } else {
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
  EXPECT_GT(stopped, 0);  // the study is generated so that some voxels do stop
  std::printf("voxels stopped at scale 6: %d, still moving: %d\n", stopped, moved);
}

struct EarlyStop {
  const char *name;
  int arg;                 // the argument replaced by a path that does not exist
  const char *console;     // expected on the console
  const char *last_log;    // expected last line of the run log ("" when no log is written)
  size_t log_lines;        // physical lines of the log
};

const EarlyStop EarlyStops[] = {
    {"time-point file", 4, "Cannot open the file name containing Time points.\n",
     "Cannot open the file name containing Time points.", 7},
    {"design file", 5, "Cannot open the design matrix file name.\n",
     "Cannot open the design matrix file name.", 8},
    {"mask volume", 6, "Cannot open the save file\n", "mask image name:", 8},
    {"image list", 7, "Cannot open the input image matrix file\ninput image matrix file name: ",
     "input image matrix file name: ", 10},
    {"constraint file", 9, "Cannot open the save file\nInput Constraint Matrix flie name: ",
     "Input Constraint Matrix flie name: ", 15},
};

TEST(Run, UnopenableInputsEndTheRunAsFailures) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  for (const EarlyStop &c : EarlyStops) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir out_dir("stop");
    const std::string &out = out_dir.path();
    std::vector<std::string> args = with_arg(s.args, c.arg, s.dir + "/does_not_exist");
    args[10] = out;
    const Outcome o = e2e::run(torva_command(args));  // standard input at its end: a pause returns
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(c.console));
    const std::vector<std::string> log = e2e::lines_of(read_file(out + "/TORVA_run_log.txt"));
    ASSERT_EQ(log.size(), c.log_lines);
    EXPECT_THAT(log.back(), testing::StartsWith(c.last_log));
    EXPECT_FALSE(e2e::exists(out + "/OutputFilenames.txt"));
    if (c.arg == 6) {
      EXPECT_THAT(o.err, HasSubstr(args[6])) << "the missing volume is named on standard error";
    }
  }
}

TEST(Run, ArgumentsBeyondTheInputFilesAreRefusedInBoundedMemory) {
  // Each value would have the run allocate gigabytes (or overflow) if it were trusted before
  // the input files confirm it. Under a 256 MiB address-space limit, the run must refuse it
  // with a message naming the argument or the file that contradicts it.
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  // The shared study's image count: every number of its time-point file but the counts.
  std::istringstream numbers(read_file(s.args[4]));
  long long total_images = -arg_int(s.args, 1);
  for (std::string word; numbers >> word;) ++total_images;
  const struct {
    const char *name;
    std::vector<std::pair<int, std::string>> set;
    std::string refusal;
  } cases[] = {
      {"NoSubject beyond the int range", {{1, "1e308"}},
       "Invalid argument NoSubject = 1e+308: at most 2147483646 subjects are supported"},
      {"NoSubject and MaxTimePoint of two billion", {{1, "2e9"}, {3, "2e9"}},
       ": the file holds " + std::to_string(arg_int(s.args, 1)) + " image counts (then the " +
           std::to_string(total_images) + " times of those subjects), fewer than NoSubject (host argument 1) = "
           "2000000000 asks for."},
      {"a million covariates", {{2, "1e6"}},
       "The model has NoParam = NoCovariate x DimSPD = 1000000 x 1 = 1000000 coefficients (host arguments 2 "
       "and 0); at most 100 are supported."},
      {"DimSPD far below 1", {{0, "-1e308"}},
       "Invalid argument DimSPD = -1e+308: there must be at least one response component"},
      {"a grid of two billion voxels for a small mask", {{11, "1000"}, {12, "1000"}, {13, "2000"}},
       "unsupported data size with  0 bytes long."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir out("bounded");
    std::vector<std::string> args = with_arg(s.args, 10, out.path());
    for (const auto &a : c.set) args[a.first] = a.second;
    const Outcome o = e2e::run(std::string(MemoryCap) + "exec timeout 20 " + torva_command(args));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.refusal));
  }
}

TEST(Run, MaxTimePointIsOnlyABoundOnTheCounts) {
  // A MaxTimePoint far beyond every count (even beyond the int range) sizes nothing: the
  // study runs and gives the same bytes as with its own value.
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  const e2e::TempDir out("maxtime");
  std::vector<std::string> args = with_arg(s.args, 10, out.path());
  args[3] = "1e300";
  const Outcome o = e2e::run(std::string(MemoryCap) + "exec " + torva_command(args));
  ASSERT_EQ(o.status, 0) << o.out;
  for (const std::string &f : e2e::lines_of(read_file(s.args[10] + "/OutputFilenames.txt"))) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(out.path() + name)) << name;
  }
}

TEST(Run, MissingOutputDirectoryIsOneClearError) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  const std::string missing = s.dir + "/no/such/dir";
  const Outcome o = e2e::run(torva_command(with_arg(s.args, 10, missing)));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("Cannot create the run log " + missing + "/TORVA_run_log.txt"));
  EXPECT_EQ(o.out.find("Reading"), std::string::npos);
}

TEST(Run, ScalarArgumentsAreTruncatedTowardZero) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  std::vector<std::string> args = s.args;
  const e2e::TempDir out("trunc");
  args[10] = out.path();
  args[1] = args[1] + ".9";   // NoSubject n.9 -> n
  args[8] = args[8] + ".75";  // the requested constraint rows, echoed before any cap
  args[4] = s.dir + "/does_not_exist";
  const Outcome o = e2e::run(torva_command(args));
  EXPECT_EQ(o.status, 1);
  const std::vector<std::string> log = e2e::lines_of(read_file(args[10] + "/TORVA_run_log.txt"));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[2], "number of subjects that mexfunction read:" + s.args[1]);
}

TEST(Run, LongPathsAreHandledWhole) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  const e2e::TempDir top("long");
  std::string deep = top.path();
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  ASSERT_EQ(e2e::run("mkdir -p " + deep).status, 0);
  std::vector<std::string> args = with_arg(s.args, 10, deep);
  args[4] = deep + "/missing_time_points_file_with_a_long_name.txt";
  const Outcome o = e2e::run(torva_command(args));
  EXPECT_EQ(o.status, 1);
  const std::vector<std::string> log = e2e::lines_of(read_file(deep + "/TORVA_run_log.txt"));
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "Output directory:" + deep);
  EXPECT_EQ(log[5], "file name containing Time points that mexfunction read:" + args[4]);
}

TEST(Run, NonFiniteVoxelsAreLeftOutLikeVoxelsOutsideTheMask) {
  const e2e::TempDir d1("poison"), d2("masked");
  const std::vector<std::string> poisoned = e2e::make_study(d1.path(), "--seed 11 --poison");
  const std::vector<std::string> masked = e2e::make_study(d2.path(), "--seed 11 --poison-masked");
  ASSERT_EQ(poisoned.size(), 14u);
  ASSERT_EQ(masked.size(), 14u);
  const Outcome a = e2e::run(torva_command(poisoned));
  const Outcome b = e2e::run(torva_command(masked));
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_THAT(a.out, HasSubstr("Skipped 2 mask voxels with non-finite values.\n"));
  EXPECT_THAT(b.out, testing::Not(HasSubstr("Skipped")));
  const std::string log = read_file(poisoned[10] + "/TORVA_run_log.txt");
  EXPECT_THAT(log, HasSubstr("\nSkipped 2 mask voxels with non-finite values.\nEND OF STEP 1"));
  for (const std::string &f : e2e::lines_of(read_file(masked[10] + "/OutputFilenames.txt"))) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(poisoned[10] + name)) << name;
  }
  // The report counts them apart from the constant voxels.
  const std::string page = read_file(poisoned[10] + "/report.html");
  EXPECT_THAT(page, HasSubstr("data-fig=\"skipped_nonfinite\">2</td>"));
  EXPECT_THAT(read_file(masked[10] + "/report.html"), HasSubstr("data-fig=\"skipped_nonfinite\">0</td>"));
}

namespace {

// Overwrites the float32 value of a raw volume at grid point n (0-based).
void poke_float(const std::string &path, std::size_t n, float value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(n * sizeof(float)));
  f.write(reinterpret_cast<const char *>(&value), sizeof value);
}

// The grid point of the k-th voxel (0-based) of an 8-bit raw mask.
std::size_t mask_voxel(const std::string &mask, int k) {
  const std::string bytes = read_file(mask);
  for (std::size_t n = 0; n < bytes.size(); ++n)
    if (bytes[n] != 0 && k-- == 0) return n;
  return bytes.size();
}

// The listed result files that hold a NaN or an infinity.
std::vector<std::string> non_finite_maps(const std::string &outdir) {
  std::vector<std::string> bad;
  for (const std::string &f : e2e::lines_of(read_file(outdir + "/OutputFilenames.txt")))
    for (float v : e2e::read_floats(f))
      if (!std::isfinite(v)) {
        bad.push_back(f);
        break;
      }
  return bad;
}

}  // namespace

TEST(Run, AVoxelWhoseFitOverflowsIsLeftOutLikeAVoxelOutsideTheMask) {
  // -1e20 squared leaves single precision in the pooled residual cross products; -1e19 does
  // not (and a negative value keeps the largest response, so the other voxels stay analysed).
  struct Case { const char *name; float value; bool skipped; };
  const Case cases[] = {{"overflows", -1e20f, true}, {"largest that fits", -1e19f, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir d1("huge"), d2("masked");
    const std::vector<std::string> huge = e2e::make_study(d1.path(), "--seed 11");
    const std::vector<std::string> masked = e2e::make_study(d2.path(), "--seed 11");
    ASSERT_EQ(huge.size(), 14u);
    ASSERT_EQ(masked.size(), 14u);
    const std::size_t n = mask_voxel(huge[6], 40);
    poke_float(e2e::lines_of(read_file(huge[7]))[0], n, c.value);
    const Outcome a = e2e::run(torva_command(huge));
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(non_finite_maps(huge[10]), std::vector<std::string>());
    const std::string line = "Skipped 1 mask voxels whose fit overflows single precision (values too large).";
    const std::string page = read_file(huge[10] + "/report.html");
    if (!c.skipped) {
      EXPECT_THAT(a.out, testing::Not(HasSubstr("Skipped")));
      EXPECT_THAT(page, HasSubstr("data-fig=\"skipped_overflow\">0</td>"));
      continue;
    }
    EXPECT_THAT(a.out, HasSubstr(line + "\n"));
    EXPECT_THAT(read_file(huge[10] + "/TORVA_run_log.txt"), HasSubstr("\n" + line + "\nEND OF STEP 1"));
    EXPECT_THAT(page, HasSubstr("data-fig=\"skipped_overflow\">1</td>"));
    EXPECT_THAT(page, HasSubstr("data-fig=\"skipped_nonfinite\">0</td>"));
    // Every other voxel has the bits of the run whose mask leaves the voxel out.
    std::string mask = read_file(masked[6]);
    mask[n] = 0;
    std::ofstream(masked[6], std::ios::binary) << mask;
    const Outcome b = e2e::run(torva_command(masked));
    ASSERT_EQ(b.status, 0) << b.out;
    for (const std::string &f : e2e::lines_of(read_file(masked[10] + "/OutputFilenames.txt"))) {
      const std::string name = f.substr(f.rfind('/'));
      EXPECT_TRUE(read_file(f) == read_file(huge[10] + name)) << name;
    }
  }
}

TEST(Run, ExtremeButFiniteValuesEndRefusedOrWithFiniteMaps) {
  // Images whose bytes are not float32 data: random bit patterns over the whole float range,
  // and pairs of 16-bit values read as one float32 (mostly tiny and subnormal values).
  struct Case { const char *name; unsigned seed; bool halves; };
  const Case cases[] = {{"random bit patterns", 3, false}, {"random bit patterns", 8, false},
                        {"16-bit pairs", 5, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.seed));
    const e2e::TempDir dir("extreme");
    const std::vector<std::string> args = e2e::make_study(dir.path(), "--seed 4");
    ASSERT_EQ(args.size(), 14u);
    unsigned state = c.seed;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (const std::string &image : e2e::lines_of(read_file(args[7]))) {
      std::vector<float> values = e2e::read_floats(image);
      for (float &v : values) {
        std::uint32_t bits;
        do {
          bits = c.halves ? ((next() >> 16) & 0x0fffu) | (((next() >> 16) & 0x0fffu) << 16) : next();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
      }
      std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(values.data()),
                                                    static_cast<std::streamsize>(values.size() * sizeof(float)));
    }
    const Outcome o = e2e::run(torva_command(args));
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.out;
    if (o.status == 1) {
      EXPECT_THAT(o.out, testing::ContainsRegex("None of the|non-finite value|single precision"));
    }
    EXPECT_EQ(non_finite_maps(args[10]), std::vector<std::string>());
  }
}

TEST(Run, ReportByDefaultAndNiftiTwinsOfARawStudyOnRequest) {
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  EXPECT_TRUE(e2e::exists(s.args[10] + "/report.html"));
  EXPECT_FALSE(e2e::exists(s.args[10] + "/OutputNifti.txt")) << "a raw mask writes no twins by default";

  const e2e::TempDir twins_dir("twins");
  const std::string &out = twins_dir.path();
  const Outcome o = e2e::run(std::string(TORVA_EXE) + " --nifti --no-report " + e2e::join(with_arg(s.args, 10, out)));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, s.outcome.out) << "the console does not change";
  EXPECT_FALSE(e2e::exists(out + "/report.html"));
  const std::vector<std::string> dats = e2e::lines_of(read_file(out + "/OutputFilenames.txt"));
  const std::vector<std::string> niis = e2e::lines_of(read_file(out + "/OutputNifti.txt"));
  ASSERT_EQ(niis.size(), dats.size());
  const int d1 = arg_int(s.args, 11), d2 = arg_int(s.args, 12), d3 = arg_int(s.args, 13);
  for (std::size_t i = 0; i < dats.size(); ++i) {
    SCOPED_TRACE(niis[i]);
    ASSERT_EQ(niis[i], dats[i].substr(0, dats[i].size() - 4) + ".nii.gz");
    torva::NiftiHeader hdr;
    torva::Text error;
    ASSERT_TRUE(torva::read_nifti_header(niis[i].c_str(), hdr, error)) << error.data();
    EXPECT_EQ(hdr.nx, d2);
    EXPECT_EQ(hdr.ny, d1);
    EXPECT_EQ(hdr.nz, d3);
    double t[4][4];
    torva::geometry_transform(hdr.geometry, t);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(t[r][c], r == c ? 1.0 : 0.0) << "a raw grid: 1 mm voxels at the origin";
    std::vector<float> values(static_cast<std::size_t>(d1) * d2 * d3);
    std::vector<float *> rows;
    std::vector<float **> planes;
    for (int k = 0; k < d3; ++k)
      for (int j = 0; j < d1; ++j) rows.push_back(values.data() + (static_cast<std::size_t>(k) * d1 + j) * d2);
    for (int k = 0; k < d3; ++k) planes.push_back(rows.data() + static_cast<std::size_t>(k) * d1);
    ASSERT_TRUE(torva::read_nifti_volume(hdr, 0, planes.data(), error)) << error.data();
    const std::string dat = read_file(dats[i]);
    ASSERT_EQ(dat.size(), 4 * values.size());
    EXPECT_EQ(std::memcmp(dat.data(), values.data(), dat.size()), 0) << "the same values bit for bit";
  }
}

namespace {

// Mask voxels of a generated study's mask (8-bit mask, as the generator writes it).
int mask_voxels(const std::string &path) {
  const std::string bytes = read_file(path);
  int n = 0;
  for (unsigned char b : bytes) n += static_cast<double>(b) > 0.1 ? 1 : 0;
  return n;
}

}  // namespace

// A dry run reads the text inputs and the mask only: an image list that does not exist does
// not matter, nothing is written into OUTDIR, and the report names the mask voxel count and
// a prediction per layout with one of them chosen.
TEST(DryRun, ReportsTheBoundAndThePredictionWithoutReadingImagesOrWriting) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  const e2e::TempDir out_dir("dry");
  std::vector<std::string> args = with_arg(s.args, 7, s.dir + "/no_such_list.txt");
  args[10] = out_dir.path();
  const Outcome o = e2e::run(std::string(TORVA_EXE) + " --dry-run --threads 2 " + e2e::join(args));
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = e2e::lines_of(o.out);
  ASSERT_EQ(lines.size(), 9u) << o.out;
  const int voxels = mask_voxels(s.args[6]);
  EXPECT_EQ(lines[0], "Analysed voxels: at most " + std::to_string(voxels) + " (mask voxels)");
  EXPECT_EQ(lines[1], "Worker threads: 2");
  int chosen = 0;
  for (int i = 2; i <= 7; ++i) {
    EXPECT_THAT(lines[i], testing::StartsWith("Predicted peak memory: "));
    chosen += lines[i].find("(chosen)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(chosen, 1);
  EXPECT_THAT(lines[8], testing::StartsWith("Memory this process may use: "));
  EXPECT_TRUE(std::filesystem::is_empty(out_dir.path()));

  // More threads than mask voxels: one worker per voxel, said so, and the prediction is that
  // of those workers (no more scratch records than voxels).
  ASSERT_LT(voxels, 1024);
  const Outcome most = e2e::run(std::string(TORVA_EXE) + " --dry-run --threads 1024 " + e2e::join(args));
  EXPECT_EQ(most.status, 0) << most.err;
  const std::vector<std::string> capped = e2e::lines_of(most.out);
  ASSERT_EQ(capped.size(), 9u) << most.out;
  EXPECT_EQ(capped[1], "Worker threads: " + std::to_string(voxels) + " (at most one per mask voxel; 1024 asked for)");
  const Outcome fitting = e2e::run(std::string(TORVA_EXE) + " --dry-run --threads " + std::to_string(voxels) + " " +
                                   e2e::join(args));
  const std::vector<std::string> exact = e2e::lines_of(fitting.out);
  ASSERT_EQ(exact.size(), 9u) << fitting.out;
  EXPECT_EQ(exact[1], "Worker threads: " + std::to_string(voxels));
  for (int i = 2; i <= 7; ++i) EXPECT_EQ(capped[i], exact[i]);

  // A run without the option tells standard error which layout it took; stdout is unchanged.
  EXPECT_THAT(s.outcome.err, HasSubstr("torva: storage: packed working inverse"));
}

// The prediction of the layout a run takes stays within a tenth of the run's measured peak
// with every stage in it, the report page too: a small mask in a larger grid (where the
// grid-sized arrays and the page's drawing weigh most) on two threads, in the fastest layout
// and in the smallest one with the corrected sandwich and the FDR maps.
TEST(DryRun, PredictionIsWithinATenthOfTheMeasuredPeak) {
#ifdef TORVA_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts in the resident size";
#else
  const e2e::TempDir dir("peak");
  const std::vector<std::string> args =
      e2e::make_study(dir.path() + "/study", "--seed 5 --grid 60x60x30 --subjects 8 --images 2-4 --mask-scale 0.3");
  ASSERT_EQ(args.size(), 14u);
  struct Case {
    const char *storage;
    std::vector<std::string> options;
  };
  const Case cases[] = {{"packed-products", {}}, {"rebuilt", {"--sandwich", "kc", "--fdr", "0.05"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.storage);
    std::vector<std::string> argv = {TORVA_EXE, "--threads", "2", "--storage", c.storage};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    std::string dry = std::string(TORVA_EXE) + " --dry-run";
    for (std::size_t i = 1; i < argv.size(); ++i) dry += " " + argv[i];
    const Outcome o = e2e::run(dry + " " + e2e::join(args));
    ASSERT_EQ(o.status, 0) << o.err;
    double predicted = -1.0;
    for (const std::string &line : e2e::lines_of(o.out)) {
      double mib = 0.0;
      if (std::sscanf(line.c_str(), "Predicted peak memory: %lf MiB", &mib) == 1 &&
          line.find("(chosen)") != std::string::npos)
        predicted = mib;
    }
    ASSERT_GT(predicted, 0.0) << o.out;
    const std::string out = dir.path() + "/out_" + c.storage;
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    for (std::size_t i = 0; i < args.size(); ++i) argv.push_back(i == 10 ? out : args[i]);
    const double measured = e2e::measured_peak_mib(argv);
    ASSERT_GT(measured, 0.0);
    EXPECT_TRUE(e2e::exists(out + "/report.html"));
    EXPECT_NEAR(measured, predicted, 0.1 * predicted);
  }
#endif
}

// A refused input still explains itself: the text the readers held back is shown.
TEST(DryRun, RefusedInputShowsItsMessageAndStatus) {
  Study &s = default_study();
  ASSERT_EQ(s.args.size(), 14u);
  const e2e::TempDir out_dir("dry");
  std::vector<std::string> args = with_arg(s.args, 4, s.dir + "/does_not_exist");
  args[10] = out_dir.path();
  const Outcome o = e2e::run(std::string(TORVA_EXE) + " --dry-run " + e2e::join(args));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.out, HasSubstr("Cannot open the file name containing Time points."));
  EXPECT_TRUE(std::filesystem::is_empty(out_dir.path()));
}

namespace {

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The options at their off values change no byte of the results, the list, the run log or
// the console text. With --sandwich kc and --fdr the estimates stay those of the plain run,
// the tests change, the run log records the options, every written scale gains an adjusted
// map listed right after its Bonferroni map, each adjusted value is at most the raw one
// (adjusted p >= raw p), and standard error counts the adjusted p-values below the level.
TEST(Run, SandwichAndFdrOptions) {
  Study &s = default_study();
  ASSERT_EQ(s.outcome.status, 0);
  const std::string plain = s.args[10];
  const std::vector<std::string> plain_list = e2e::lines_of(read_file(plain + "/OutputFilenames.txt"));
  const std::string plain_log = read_file(plain + "/TORVA_run_log.txt");

  const e2e::TempDir off_dir("off");
  const std::string &off = off_dir.path();
  const Outcome o = e2e::run(std::string(TORVA_EXE) + " --sandwich none --fdr 0 " + e2e::join(with_arg(s.args, 10, off)));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(replaced(o.out, off, plain), s.outcome.out);
  // Standard error: only the storage line every run writes.
  EXPECT_EQ(e2e::lines_of(o.err).size(), 1u) << o.err;
  EXPECT_THAT(o.err, testing::StartsWith("torva: storage: "));
  EXPECT_EQ(replaced(read_file(off + "/TORVA_run_log.txt"), off, plain), plain_log);
  EXPECT_EQ(replaced(read_file(off + "/OutputFilenames.txt"), off, plain), read_file(plain + "/OutputFilenames.txt"));
  for (const std::string &f : plain_list)
    EXPECT_TRUE(read_file(f) == read_file(off + f.substr(f.rfind('/')))) << f;

  struct Run { const char *kind; e2e::TempDir dir{"corr"}; Outcome outcome{-1, "", ""}; };
  Run runs[2];
  runs[0].kind = "kc";
  runs[1].kind = "md";
  for (Run &r : runs) {
    r.outcome = e2e::run(std::string(TORVA_EXE) + " --sandwich " + r.kind + " --fdr 0.05 " +
                         e2e::join(with_arg(s.args, 10, r.dir.path())));
    ASSERT_EQ(r.outcome.status, 0) << r.kind << r.outcome.err;
  }
  const std::string kc = runs[0].dir.path();

  std::vector<std::string> want;
  for (const std::string &f : plain_list) {
    const std::string name = f.substr(f.rfind('/'));
    want.push_back(kc + name);
    if (name.rfind("/BcorPMA_h", 0) == 0) want.push_back(kc + "/BfdrPMA_h" + name.substr(10));
  }
  EXPECT_EQ(e2e::lines_of(read_file(kc + "/OutputFilenames.txt")), want);

  const std::vector<std::string> log = e2e::lines_of(read_file(kc + "/TORVA_run_log.txt"));
  std::vector<std::string> want_log = e2e::lines_of(plain_log);
  ASSERT_GT(want_log.size(), 1u);
  want_log[0] = "Output directory:" + kc;
  want_log.insert(want_log.begin() + 1, {"Sandwich covariance correction: kc", "FDR-adjusted maps at q = 0.05"});
  EXPECT_EQ(log, want_log);

  for (const std::string &f : plain_list) {
    const std::string name = f.substr(f.rfind('/'));
    if (name.rfind("/BetaMA_", 0) == 0) {
      EXPECT_TRUE(read_file(f) == read_file(kc + name)) << name;
    }
  }
  EXPECT_FALSE(read_file(plain + "/BrawPMA_h1.dat") == read_file(kc + "/BrawPMA_h1.dat"));
  EXPECT_FALSE(read_file(runs[1].dir.path() + "/BrawPMA_h1.dat") == read_file(kc + "/BrawPMA_h1.dat"));
  EXPECT_THAT(runs[0].outcome.err, HasSubstr("torva: sandwich kc: eigenvalue cap applied at "));
  EXPECT_THAT(runs[1].outcome.err, HasSubstr("torva: sandwich md: eigenvalue cap applied at scales 1 to 6 at "));

  for (int h : {1, 5, 6}) {
    SCOPED_TRACE(h);
    const std::vector<float> raw = e2e::read_floats(kc + "/BrawPMA_h" + std::to_string(h) + ".dat");
    const std::vector<float> fdr = e2e::read_floats(kc + "/BfdrPMA_h" + std::to_string(h) + ".dat");
    ASSERT_EQ(fdr.size(), raw.size());
    int below = 0;
    for (std::size_t g = 0; g < raw.size(); ++g) {
      EXPECT_LE(fdr[g], raw[g]) << g;
      if (raw[g] == 0.0f) {
        EXPECT_EQ(fdr[g], 0.0f) << g;
      }
      if (fdr[g] > -std::log10(0.05)) ++below;
    }
    EXPECT_THAT(runs[0].outcome.err, HasSubstr("torva: FDR: " + std::to_string(below) +
                                                   " voxels with adjusted p < 0.05 at scale " + std::to_string(h) + "\n"));
  }
}

// Every storage layout (packed or rebuilt working inverse, step-3 products kept for every
// voxel, for a window of slices, or formed at every use) must give every byte of the default run: result volumes, the file list, the run
// log and the console text. A one-component study, the same with a corrected sandwich and
// the adjusted maps (the kept products feed the corrected covariance), and a two-component
// study with a single-image subject.
TEST(Run, EveryStorageLayoutGivesTheBytesOfTheDefault) {
  const e2e::TempDir study_dir("layouts");
  struct StudyCase { const char *name; std::vector<std::string> args; std::string options; };
  const StudyCase studies[] = {
      {"shared study", e2e::shared_study().args, ""},
      {"shared study, md and fdr", e2e::shared_study().args, "--sandwich md --fdr 0.05 "},
      // Fourteen slices: a window of six holds less than the whole grid.
      {"two components", e2e::make_study(study_dir.path() + "/d2", "--seed 3 --grid 9x8x14 --subjects 6 --images 1-4 --dimspd 2"), ""},
  };
  for (const StudyCase &st : studies) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(st.args.size(), 14u);
    const e2e::TempDir base_dir("layout");
    const Outcome base = e2e::run(std::string(TORVA_EXE) + " --threads 1 " + st.options +
                                  e2e::join(with_arg(st.args, 10, base_dir.path())));
    ASSERT_EQ(base.status, 0);
    const std::vector<std::string> files = e2e::lines_of(read_file(base_dir.path() + "/OutputFilenames.txt"));
    ASSERT_FALSE(files.empty());
    for (const char *layout :
         {"packed-products", "packed", "rebuilt-products", "rebuilt", "packed-window", "rebuilt-window"}) {
      SCOPED_TRACE(layout);
      const e2e::TempDir out_dir("layout");
      const std::string &out = out_dir.path();
      // Two workers: the kept products are filled and refreshed over voxel ranges.
      const Outcome o = e2e::run(std::string(TORVA_EXE) + " --threads 2 --storage " + layout + " " +
                                 st.options + e2e::join(with_arg(st.args, 10, out)));
      ASSERT_EQ(o.status, 0);
      EXPECT_EQ(replaced(o.out, out, "@"), replaced(base.out, base_dir.path(), "@"));
      for (const char *text : {"/OutputFilenames.txt", "/TORVA_run_log.txt"})
        EXPECT_EQ(replaced(read_file(out + text), out, "@"),
                  replaced(read_file(base_dir.path() + text), base_dir.path(), "@")) << text;
      for (const std::string &f : files) {
        const std::string name = f.substr(f.rfind('/'));
        EXPECT_TRUE(read_file(out + name) == read_file(f)) << name;
      }
    }
  }
}
