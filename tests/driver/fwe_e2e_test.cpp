// Family-wise error by resampling (--fwe): whole runs of the stand-alone program on small
// generated studies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "frontend/frontend.h"

using e2e::Outcome;
using e2e::files_in;
using e2e::read_file;
using e2e::torva_cmd;
using testing::HasSubstr;


namespace {


// ResampleMaxima.txt: the three header lines, then B rows of the maxima of scales 1, 5, 6.
struct Maxima {
  std::vector<std::string> header;
  std::vector<std::vector<float>> rows;
};
Maxima read_maxima(const std::string &path) {
  Maxima m;
  const std::vector<std::string> lines = e2e::lines_of(read_file(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < 3) {
      m.header.push_back(lines[i]);
      continue;
    }
    std::istringstream s(lines[i]);
    std::vector<float> row;
    std::string word;
    while (s >> word) row.push_back(std::strtof(word.c_str(), nullptr));
    m.rows.push_back(row);
  }
  return m;
}

const int Scales[3] = {1, 5, 6};

// The dry run's figures: the chosen layout's prediction, the smallest one and the stage's
// (-1 where absent), in MiB.
struct DryFigures {
  double chosen = -1.0, smallest = -1.0, stage = -1.0;
};
DryFigures dry_figures(const std::string &out) {
  DryFigures f;
  for (const std::string &line : e2e::lines_of(out)) {
    double mib = 0.0;
    if (std::sscanf(line.c_str(), "Predicted peak memory: %lf MiB", &mib) == 1) {
      if (line.find("(chosen)") != std::string::npos) f.chosen = mib;
      if (f.smallest < 0.0 || mib < f.smallest) f.smallest = mib;
    } else if (std::sscanf(line.c_str(), "Resampling stage (--fwe wild): %lf MiB beside step 3's arrays", &mib) == 1) {
      f.stage = mib;
    }
  }
  return f;
}

// The study's design rewritten: column 2 (the group) replaced by a value that changes from
// image to image, so that no covariate but the intercept is constant within a subject.
void make_group_column_vary(const std::string &design) {
  std::istringstream in(read_file(design));
  std::ostringstream out;
  double a, g, t;
  int row = 0;
  while (in >> a >> g >> t) out << a << " " << 0.25 * ((row++ * 7) % 5) + 0.1 * t << " " << t << "\n";
  std::ofstream(design) << out.str();
}

}  // namespace

TEST(Fwe, AdjustedPIsOnePlusKOverBPlusOneAndTheObservedRunIsUntouched) {
  const e2e::TempDir dir("fwe");
  const std::vector<std::string> args =
      e2e::make_study(dir.path() + "/study", "--seed 11 --grid 8x8x4 --subjects 8 --effect 20");
  ASSERT_EQ(args.size(), 14u);
  const std::string plain = dir.path() + "/plain", off = dir.path() + "/off", one = dir.path() + "/one",
                    two = dir.path() + "/two";
  for (const std::string &d : {plain, off, one, two}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const Outcome p = e2e::run(torva_cmd("", args, plain));
  const Outcome o = e2e::run(torva_cmd("--fwe off --resamples 50 --fwe-seed 9", args, off));
  const Outcome r1 = e2e::run(torva_cmd("--threads 1 --fwe wild --resamples 19", args, one));
  const Outcome r2 = e2e::run(torva_cmd("--threads 2 --fwe=wild --resamples=19 --fwe-seed 1", args, two));
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(r1.status, 0) << r1.err;
  ASSERT_EQ(r2.status, 0) << r2.err;

  // Off: every byte of the plain run. On: the plain run's files and console text, then the
  // new files; the same bytes with 1 and 2 threads.
  const std::vector<std::string> plain_files = files_in(plain);
  EXPECT_EQ(files_in(off), plain_files);
  EXPECT_EQ(e2e::neutral(o.out, off), e2e::neutral(p.out, plain));
  EXPECT_EQ(e2e::neutral(read_file(off + "/TORVA_run_log.txt"), off), e2e::neutral(read_file(plain + "/TORVA_run_log.txt"), plain));
  std::vector<std::string> want_files = plain_files;
  for (const char *name : {"BfwePMA_h1.dat", "BfwePMA_h5.dat", "BfwePMA_h6.dat", "ResampleMaxima.txt"})
    want_files.push_back(name);
  std::sort(want_files.begin(), want_files.end());
  EXPECT_EQ(files_in(one), want_files);
  EXPECT_EQ(files_in(two), want_files);
  for (const std::string &f : plain_files) {
    if (f == "TORVA_run_log.txt" || f == "OutputFilenames.txt") continue;
    EXPECT_TRUE(read_file(off + "/" + f) == read_file(plain + "/" + f)) << f;
    EXPECT_TRUE(read_file(one + "/" + f) == read_file(plain + "/" + f)) << f;
  }
  for (const std::string &f : want_files) {
    if (f == "TORVA_run_log.txt" || f == "OutputFilenames.txt") continue;
    EXPECT_TRUE(read_file(one + "/" + f) == read_file(two + "/" + f)) << f;
  }
  EXPECT_EQ(e2e::neutral(r1.out, one), e2e::neutral(p.out, plain));
  EXPECT_EQ(e2e::neutral(r2.out, two), e2e::neutral(p.out, plain));
  std::vector<std::string> list = e2e::lines_of(e2e::neutral(read_file(plain + "/OutputFilenames.txt"), plain));
  for (int h : Scales) list.push_back("@OUT@/BfwePMA_h" + std::to_string(h) + ".dat");
  EXPECT_EQ(e2e::lines_of(e2e::neutral(read_file(one + "/OutputFilenames.txt"), one)), list);

  const Maxima m = read_maxima(one + "/ResampleMaxima.txt");
  EXPECT_EQ(m.header, (std::vector<std::string>{"scheme wild", "seed 1", "resamples 19"}));
  ASSERT_EQ(m.rows.size(), 19u);
  for (const std::vector<float> &row : m.rows) ASSERT_EQ(row.size(), 3u);

  // Every analysed voxel: (1 + k) / 20 with k the maxima at or above its Wald magnitude.
  std::vector<std::string> want_log = e2e::lines_of(e2e::neutral(read_file(plain + "/TORVA_run_log.txt"), plain));
  ASSERT_GT(want_log.size(), 2u);
  want_log.insert(want_log.begin() + 1, "Family-wise error by resampling: wild, 19 resamples, seed 1");
  int distinct_k = 0;
  for (int i = 0; i < 3; ++i) {
    const int h = Scales[i];
    SCOPED_TRACE(h);
    const std::string tag = "_h" + std::to_string(h) + ".dat";
    const std::vector<float> raw = e2e::read_floats(one + "/BrawPMA" + tag);
    const std::vector<float> wald = e2e::read_floats(one + "/BwaldMA" + tag);
    const std::vector<float> fwe = e2e::read_floats(one + "/BfwePMA" + tag);
    ASSERT_EQ(fwe.size(), wald.size());
    float largest = 0.0f;
    for (const std::vector<float> &row : m.rows) largest = std::max(largest, row[static_cast<std::size_t>(i)]);
    std::vector<int> seen(20, 0);
    int above = 0;
    for (std::size_t g = 0; g < wald.size(); ++g) {
      if (raw[g] == 0.0f && wald[g] == 0.0f) {
        EXPECT_EQ(fwe[g], 0.0f) << g;
        continue;
      }
      const float T = std::fabs(wald[g]);
      int k = 0;
      for (const std::vector<float> &row : m.rows) k += row[static_cast<std::size_t>(i)] >= T;
      seen[static_cast<std::size_t>(k)] = 1;
      EXPECT_EQ(fwe[g], static_cast<float>(-std::log10((1.0 + k) / 20.0))) << g;
      above += T > largest;
    }
    for (int s : seen) distinct_k += s;
    char line[128];
    std::snprintf(line, sizeof line, "FWE scale %d: 5%% threshold Wald %.9g, %d voxels above it", h,
                  static_cast<double>(largest), above);
    want_log.insert(want_log.end() - 1, line);
  }
  EXPECT_GT(distinct_k, 6);  // the maps are not one value
  EXPECT_EQ(e2e::lines_of(e2e::neutral(read_file(one + "/TORVA_run_log.txt"), one)), want_log);
}

TEST(Fwe, FourSubjectsEnumerateTheirEightSignVectors) {
  const e2e::TempDir dir("fwe4");
  const std::vector<std::string> args = e2e::make_study(dir.path() + "/study", "--seed 5 --grid 6x6x3 --subjects 4");
  ASSERT_EQ(args.size(), 14u);
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const Outcome r = e2e::run(torva_cmd("--fwe wild", args, out));
  ASSERT_EQ(r.status, 0) << r.err;
  const char *said =
      "FWE: 4 subjects give 8 sign vectors with the first sign fixed, no more than the 999 resamples asked for: every "
      "one is used, B = 8";
  EXPECT_THAT(r.err, HasSubstr(std::string("torva: ") + said + "\n"));
  EXPECT_THAT(read_file(out + "/TORVA_run_log.txt"), HasSubstr(std::string(said) + "\n"));
  const Maxima m = read_maxima(out + "/ResampleMaxima.txt");
  EXPECT_EQ(m.header, (std::vector<std::string>{"scheme wild", "seed 1", "resamples 8"}));
  EXPECT_EQ(m.rows.size(), 8u);
  // With 8 resamples no voxel can reach 5%.
  EXPECT_THAT(read_file(out + "/TORVA_run_log.txt"), HasSubstr("FWE scale 6: no voxel can reach p <= 0.05 with 8 resamples\n"));
}

// perm permutes the subjects' values of the tested covariates: refused when a tested
// covariate varies within a subject or an untested one differs between subjects, before
// anything but the run log is written.
TEST(Fwe, PermIsRefusedWhereSubjectsAreNotExchangeable) {
  struct Case { const char *name; const char *L; const char *message; };
  const Case cases[] = {
      {"tested covariate varies within a subject", "0 0 1\n0\n3\n",
       "--fwe perm permutes the subjects' values of the tested covariates, so each must be constant within every "
       "subject, but covariate 3 varies within subject 1; use --fwe wild."},
      {"untested covariate differs between subjects", "1 0 0\n0\n1\n",
       "--fwe perm cannot keep the untested covariate 2, which differs between subjects, with its subjects while the "
       "tested ones are permuted; use --fwe wild."},
  };
  const e2e::TempDir dir("fweperm");
  const std::vector<std::string> args = e2e::make_study(dir.path() + "/study", "--seed 5 --grid 6x6x3");
  ASSERT_EQ(args.size(), 14u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(args[9]) << c.L;
    const std::string out = dir.path() + "/" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const Outcome r = e2e::run(torva_cmd("--fwe perm", args, out));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(std::string("\n") + c.message + "\n"));
    EXPECT_EQ(e2e::lines_of(read_file(out + "/TORVA_run_log.txt")).back(), c.message);
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"TORVA_run.lock", "TORVA_run_log.txt"}));  // the folder lock and the log
  }
}

// A permutation of the intercept leaves the design as it is: every resample is then the
// observed analysis again, and its maxima are the observed maps' largest Wald magnitudes.
TEST(Fwe, ResamplesOfTheObservedDataRepeatTheObservedAnalysis) {
  const e2e::TempDir dir("fweid");
  const std::vector<std::string> args = e2e::make_study(dir.path() + "/study", "--seed 9 --grid 8x6x4 --subjects 6");
  ASSERT_EQ(args.size(), 14u);
  make_group_column_vary(args[5]);
  std::ofstream(args[9]) << "1 0 0\n0\n1\n";
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const Outcome r = e2e::run(torva_cmd("--fwe perm --resamples 19 --fwe-seed 4 --threads 2", args, out));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Maxima m = read_maxima(out + "/ResampleMaxima.txt");
  EXPECT_EQ(m.header, (std::vector<std::string>{"scheme perm", "seed 4", "resamples 19"}));
  ASSERT_EQ(m.rows.size(), 19u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(Scales[i]);
    float largest = 0.0f;
    for (float w : e2e::read_floats(out + "/BwaldMA_h" + std::to_string(Scales[i]) + ".dat"))
      largest = std::max(largest, std::fabs(w));
    EXPECT_GT(largest, 0.0f);
    for (const std::vector<float> &row : m.rows) EXPECT_EQ(row[static_cast<std::size_t>(i)], largest);
  }
}

TEST(Fwe, TooFewResamplesAreRefused) {
  torva::RunOptions o;
  int first = 0;
  torva::Text error;
  std::vector<const char *> argv = {"torva", "--resamples", "18", "1"};
  EXPECT_FALSE(torva::options_from_command_line(4, const_cast<char **>(argv.data()), o, &first, error));
  EXPECT_THAT(error.data(), HasSubstr("--resamples: \"18\" must be a whole number of at least 19"));
  argv = {"torva", "--fwe", "both", "1"};
  EXPECT_FALSE(torva::options_from_command_line(4, const_cast<char **>(argv.data()), o, &first, error));
  EXPECT_THAT(error.data(), HasSubstr("--fwe: \"both\" must be one of off|wild|perm"));
}

// The dry run adds the resampling stage to the prediction (the stage's own figure, since it
// holds step 3's arrays and its own), a run with --fwe stays within 10% of the prediction of
// the layout it takes, and a run whose stage would not fit is refused before step 1 while the
// plain run fits in the same memory.
TEST(Fwe, DryRunPredictsTheResamplingStageAndARunThatWouldNotFitIsRefused) {
  const e2e::TempDir dir("fwemem");
  const std::vector<std::string> args =
      e2e::make_study(dir.path() + "/study", "--seed 3 --grid 16x16x8 --subjects 40 --images 4-6 --no-single-image");
  ASSERT_EQ(args.size(), 14u);
  const std::string dry = std::string(TORVA_EXE) + " --dry-run --threads 2 ";
  const Outcome plain = e2e::run(dry + e2e::join(args));
  const Outcome wild = e2e::run(dry + "--fwe wild --resamples 19 " + e2e::join(args));
  ASSERT_EQ(plain.status, 0) << plain.out;
  ASSERT_EQ(wild.status, 0) << wild.out;
  const DryFigures without = dry_figures(plain.out), with = dry_figures(wild.out);
  EXPECT_LT(without.stage, 0.0) << "no stage line without --fwe";
  ASSERT_GT(with.stage, 1.0) << wild.out;  // 640 voxels x about 200 rows of adjusted residuals alone: 1 MiB
  EXPECT_NEAR(with.chosen - without.chosen, with.stage, 0.11) << wild.out;

#ifndef TORVA_TEST_ASAN
  // (Under AddressSanitizer the resident size holds the sanitizer's shadow memory too.)
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::vector<std::string> argv = {TORVA_EXE, "--no-report", "--threads", "2", "--fwe", "wild", "--resamples", "19"};
  for (std::size_t i = 0; i < args.size(); ++i) argv.push_back(i == 10 ? out : args[i]);
  const double measured = e2e::measured_peak_mib(argv);
  ASSERT_GT(measured, 0.0);
  EXPECT_NEAR(measured, with.chosen, 0.1 * with.chosen);

  // An address space a little below the smallest prediction with the stage: the stage (of a
  // larger study: 2,520 voxels) is what does not fit.
  const std::vector<std::string> large =
      e2e::make_study(dir.path() + "/large", "--seed 3 --grid 24x24x12 --subjects 40 --images 4-6 --no-single-image");
  ASSERT_EQ(large.size(), 14u);
  const Outcome small = e2e::run(dry + "--threads 1 --fwe wild --resamples 19 " + e2e::join(large));
  const double limit = dry_figures(small.out).smallest - 1.5;
  ASSERT_GT(limit, dry_figures(e2e::run(dry + "--threads 1 " + e2e::join(large)).out).smallest + 2.0);
  const std::string cap = "ulimit -v " + std::to_string(static_cast<long>(limit * 1024.0)) + " && exec ";
  const std::string refused_dir = dir.path() + "/refused", fitted_dir = dir.path() + "/fitted";
  ASSERT_EQ(mkdir(refused_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fitted_dir.c_str(), 0755), 0);
  const Outcome refused = e2e::run(cap + torva_cmd("--threads 1 --fwe wild --resamples 19", large, refused_dir));
  EXPECT_EQ(refused.status, 1);
  const std::vector<std::string> log = e2e::lines_of(read_file(refused_dir + "/TORVA_run_log.txt"));
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), testing::MatchesRegex("--fwe wild needs a predicted peak of [0-9.]+ MiB \\([0-9.]+ MiB of it "
                                                "for the resampling stage\\), but this process may use [0-9.]+ MiB; "
                                                "see --dry-run\\."));
  EXPECT_THAT(refused.out, HasSubstr(log.back()));
  EXPECT_THAT(refused.out, testing::Not(HasSubstr("END OF STEP 1")));
  const Outcome fitted = e2e::run(cap + torva_cmd("--threads 1", large, fitted_dir));
  EXPECT_EQ(fitted.status, 0) << fitted.out << fitted.err;
#endif
}

// --fwe-refit: full is the default, byte for byte; fixed keeps the observed analysis and
// gives the same bytes with 1 and 2 threads; perm with fixed is a usage error that writes
// nothing.
TEST(Fwe, RefitFullIsTheDefaultFixedIsThreadIndependentAndPermRefusesFixed) {
  const e2e::TempDir dir("fwerefit");
  const std::vector<std::string> args =
      e2e::make_study(dir.path() + "/study", "--seed 11 --grid 8x8x4 --subjects 8 --effect 20");
  ASSERT_EQ(args.size(), 14u);
  struct Run { const char *name, *options; };
  const Run runs[] = {
      {"default", "--threads 2 --fwe wild --resamples 19"},
      {"full", "--threads 2 --fwe wild --fwe-refit full --resamples 19"},
      {"fixed1", "--threads 1 --fwe wild --fwe-refit fixed --resamples 19"},
      {"fixed2", "--threads 2 --fwe wild --fwe-refit=fixed --resamples 19"},
  };
  std::vector<std::string> dirs;
  for (const Run &r : runs) {
    SCOPED_TRACE(r.name);
    dirs.push_back(dir.path() + "/" + r.name);
    ASSERT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
    const Outcome o = e2e::run(torva_cmd(r.options, args, dirs.back()));
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // Every file of run a is that of run b (the run log and the list with the folder names
  // neutralised); with observed_only, only the files of the observed analysis.
  auto same = [&](std::size_t a, std::size_t b, bool observed_only) {
    SCOPED_TRACE(std::string(runs[a].name) + " against " + runs[b].name);
    ASSERT_EQ(files_in(dirs[a]), files_in(dirs[b]));
    for (const std::string &f : files_in(dirs[a])) {
      const bool text = f == "TORVA_run_log.txt" || f == "OutputFilenames.txt";
      const bool resampled = f.rfind("Bfwe", 0) == 0 || f == "ResampleMaxima.txt";
      if (observed_only && (text || resampled)) continue;
      if (text) {
        EXPECT_EQ(e2e::neutral(read_file(dirs[a] + "/" + f), dirs[a]), e2e::neutral(read_file(dirs[b] + "/" + f), dirs[b]))
            << f;
      } else {
        EXPECT_TRUE(read_file(dirs[a] + "/" + f) == read_file(dirs[b] + "/" + f)) << f;
      }
    }
  };
  same(0, 1, false);  // full is the default
  same(2, 3, false);  // fixed: any thread count
  same(0, 2, true);   // fixed leaves the observed analysis as it is
  EXPECT_THAT(read_file(dirs[2] + "/TORVA_run_log.txt"),
              HasSubstr("\nResamples refitted with each voxel's working covariance fixed at its observed estimate "
                        "(--fwe-refit fixed)\n"));
  const Maxima full = read_maxima(dirs[0] + "/ResampleMaxima.txt"), fixed = read_maxima(dirs[2] + "/ResampleMaxima.txt");
  EXPECT_EQ(fixed.header, full.header);
  ASSERT_EQ(fixed.rows.size(), full.rows.size());
  for (std::size_t b = 0; b < full.rows.size(); ++b)
    for (int i = 0; i < 3; ++i) {
      const float x = full.rows[b][static_cast<std::size_t>(i)], y = fixed.rows[b][static_cast<std::size_t>(i)];
      EXPECT_GT(y, 0.25f * x) << b;
      EXPECT_LT(y, 4.0f * x) << b;
    }

  const std::string perm = dir.path() + "/perm";
  ASSERT_EQ(mkdir(perm.c_str(), 0755), 0);
  const Outcome p = e2e::run(torva_cmd("--fwe perm --fwe-refit fixed", args, perm));
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.out,
            "--fwe-refit fixed applies to --fwe wild only: --fwe perm permutes the design, so each of its resamples "
            "refits in full.\n");
  EXPECT_TRUE(files_in(perm).empty());
}

// The fixed refit's arrays (the model and a pass of resamples) are in the dry run's
// prediction: a run stays within 10% of the prediction of the layout it takes.
TEST(Fwe, DryRunPredictsTheFixedRefitsPeak) {
#ifndef TORVA_TEST_ASAN
  const e2e::TempDir dir("fwefixedmem");
  const std::vector<std::string> args =
      e2e::make_study(dir.path() + "/study", "--seed 3 --grid 16x16x8 --subjects 40 --images 4-6 --no-single-image");
  ASSERT_EQ(args.size(), 14u);
  const Outcome wild = e2e::run(std::string(TORVA_EXE) + " --dry-run --no-report --threads 2 --fwe wild --fwe-refit fixed --resamples 19 " +
                                e2e::join(args));
  ASSERT_EQ(wild.status, 0) << wild.out;
  const DryFigures with = dry_figures(wild.out);
  ASSERT_GT(with.stage, 1.0) << wild.out;
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::vector<std::string> argv = {TORVA_EXE, "--no-report", "--threads", "2", "--fwe", "wild", "--fwe-refit", "fixed",
                                   "--resamples", "19"};
  for (std::size_t i = 0; i < args.size(); ++i) argv.push_back(i == 10 ? out : args[i]);
  const double measured = e2e::measured_peak_mib(argv);
  ASSERT_GT(measured, 0.0);
  EXPECT_NEAR(measured, with.chosen, 0.1 * with.chosen);
#endif
}
