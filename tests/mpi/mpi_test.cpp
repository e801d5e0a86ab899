// torva-mpi under mpirun: every output byte and the console text of rank 0 as one torva
// process, for 1 to 4 ranks (oversubscribed on a small machine), and stops that end every rank
// once with a non-zero status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

using e2e::Outcome;
using e2e::read_file;

namespace {

std::string mpirun(int ranks) {
  std::string command = std::string(MPIRUN_EXE) + " --oversubscribe";
  if (geteuid() == 0) command += " --allow-run-as-root";
  return command + " -np " + std::to_string(ranks) + " ";
}

bool have_mpirun() {
  const std::string exe = MPIRUN_EXE;
  return !exe.empty() && exe.find("NOTFOUND") == std::string::npos;
}

using e2e::neutral;

// A run's status, console text and the files of its output folder (paths taken out).
struct RunBytes {
  int status = -1;
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> files;
};

RunBytes run_into(const std::string &exe, std::vector<std::string> args, const std::string &options) {
  const e2e::TempDir dir("mpi");
  args[10] = dir.path();
  const Outcome o = e2e::run("OMP_WAIT_POLICY=passive " + exe + " " + options + " " + e2e::join(args));
  RunBytes r;
  r.status = o.status;
  r.out = neutral(o.out, dir.path());
  r.err = o.err;
  std::vector<std::string> names;
  // Every file but the report page, which states the run time.
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename() != "report.html") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
    r.files.emplace_back(name, neutral(read_file(dir.path() + "/" + name), dir.path()));
  return r;
}

// The lines of standard error torva writes (mpirun may add notes of its own), but the storage
// choice, which states the memory available at the moment.
std::string own_lines(const std::string &err) {
  std::string kept;
  for (const std::string &line : e2e::lines_of(err))
    if (line.rfind("torva:", 0) == 0 && line.rfind("torva: storage:", 0) != 0) kept += line + "\n";
  return kept;
}

void expect_same_bytes(const RunBytes &want, const RunBytes &got) {
  EXPECT_EQ(got.status, want.status) << got.err;
  EXPECT_TRUE(got.out == want.out) << "console text differs";
  EXPECT_EQ(own_lines(got.err), own_lines(want.err));
  ASSERT_EQ(got.files.size(), want.files.size());
  for (size_t i = 0; i < want.files.size(); ++i) {
    EXPECT_EQ(got.files[i].first, want.files[i].first);
    EXPECT_TRUE(got.files[i].second == want.files[i].second) << want.files[i].first;
  }
}

// Voxels whose scale-6 coefficients all equal their scale-5 ones (they stopped at scale 6).
int stopped_at_scale6(const RunBytes &r, int nparam) {
  std::vector<std::vector<float>> h5, h6;
  for (const auto &f : r.files)
    for (int p = 1; p <= nparam; ++p) {
      std::vector<float> v(f.second.size() / 4);
      std::memcpy(v.data(), f.second.data(), v.size() * 4);
      if (f.first == "BetaMA_h5_P" + std::to_string(p) + ".dat") h5.push_back(v);
      if (f.first == "BetaMA_h6_P" + std::to_string(p) + ".dat") h6.push_back(v);
    }
  if (h5.empty() || h5.size() != h6.size()) return 0;
  int count = 0;
  for (size_t g = 0; g < h5[0].size(); ++g) {
    bool same = h5[0][g] != 0.0f;
    for (size_t p = 0; p < h5.size(); ++p) same = same && h5[p][g] == h6[p][g];
    count += same;
  }
  return count;
}

int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The shared study and a DimSPD 2 study with single-image subjects and voxels that stop; 1 to
// 4 ranks of one thread against one torva process, and 2 ranks of 2 threads.
TEST(Mpi, EveryOutputByteMatchesOneProcess) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  const e2e::TempDir other("mpi_study");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int nparam;
  };
  const Case cases[] = {
      {"shared study", e2e::shared_study().args, 0},
      {"DimSPD 2, single-image subjects, stopping voxels",
       e2e::make_study(other.path(), "--seed 23 --dimspd 2 --grid 9x8x5 --images 1-3"), 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.args.size(), 14u);
    const RunBytes one = run_into(TORVA_EXE, c.args, "--threads 1");
    ASSERT_EQ(one.status, 0) << one.out;
    if (c.nparam > 0) {
      ASSERT_GT(stopped_at_scale6(one, c.nparam), 0);
    }
    for (int ranks = 1; ranks <= 4; ++ranks) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks");
      expect_same_bytes(one, run_into(mpirun(ranks) + TORVA_MPI_EXE, c.args, "--threads 1"));
    }
    SCOPED_TRACE("2 ranks of 2 threads");
    expect_same_bytes(one, run_into(mpirun(2) + TORVA_MPI_EXE, c.args, "--threads 2"));
  }
}

// The corrected sandwich (its uncorrected scale-1 covariance kept apart, the cap counts on
// standard error) and the FDR maps under 3 ranks.
TEST(Mpi, TestOptionsMatchOneProcess) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  const std::vector<std::string> &args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  for (const char *options : {"--threads 1 --sandwich kc --fdr 0.05", "--threads 1 --sandwich md"}) {
    SCOPED_TRACE(options);
    const RunBytes one = run_into(TORVA_EXE, args, options);
    ASSERT_EQ(one.status, 0) << one.out;
    expect_same_bytes(one, run_into(mpirun(3) + TORVA_MPI_EXE, args, options));
  }
}

// --fwe under torva-mpi: each rank runs whole resamples of its own and the maxima come
// together in resample order, so every byte (the adjusted maps, ResampleMaxima.txt, the run
// log's thresholds, the counts on standard error) is that of one torva process, with wild signs
// and with permutations, with the layouts that keep products and that rebuild the working
// inverse (its times kept for the resamples), a corrected sandwich (its cap flags), more
// ranks than resamples divide evenly, and the calibrated maps (every rank's histograms summed).
TEST(Mpi, FweResamplesSpreadOverRanksMatchOneProcess) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  const e2e::TempDir study("mpi_fwe");
  const std::vector<std::string> args =
      e2e::make_study(study.path(), "--seed 11 --grid 8x8x5 --subjects 8 --effect 20");
  ASSERT_EQ(args.size(), 14u);
  struct Case {
    const char *options;
    std::vector<int> ranks;
  };
  const Case cases[] = {
      {"--threads 1 --fwe wild --resamples 19", {1, 2, 3}},
      {"--threads 2 --fwe wild --resamples 19 --sandwich kc --fdr 0.05", {2}},
      {"--threads 1 --fwe wild --fwe-refit fixed --resamples 23 --sandwich md --calibrate --fdr 0.05", {3}},
      {"--threads 1 --fwe wild --fwe-refit fixed --resamples 19 --storage rebuilt", {2}},
      {"--threads 1 --fwe perm --resamples 20 --fwe-seed 4 --storage rebuilt", {3}},
      {"--threads 1 --fwe wild --resamples 19 --calibrate --fdr 0.05", {2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const RunBytes one = run_into(TORVA_EXE, args, c.options);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    ASSERT_TRUE(std::any_of(one.files.begin(), one.files.end(),
                            [](const auto &f) { return f.first == "ResampleMaxima.txt"; }));
    for (int ranks : c.ranks) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks");
      expect_same_bytes(one, run_into(mpirun(ranks) + TORVA_MPI_EXE, args, c.options));
    }
  }
}

// The slabs of other inputs: a NIfTI study (its images decoded whole, the slab kept) with a
// non-finite value at two voxels (the skipped count summed over the ranks), raw 16-bit
// images (each rank reads its slices' bytes alone), and a voxel of every slice whose fit
// overflows (left out on the ranks that own it and on those that hold it as halo).
TEST(Mpi, SlabsOfOtherInputsMatchOneProcess) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  struct Case {
    const char *name;
    const char *options;
    int ranks;
    bool overflow;
  };
  const Case cases[] = {
      {"NIfTI, non-finite voxels", "--seed 31 --grid 9x8x7 --nifti --poison", 3, false},
      {"raw 16-bit images", "--seed 37 --grid 9x8x7 --width 16", 4, false},
      {"a voxel of every slice overflows", "--seed 41 --grid 9x8x7", 3, true},
  };
  int poked = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir study("mpi_study");
    const std::vector<std::string> args = e2e::make_study(study.path(), c.options);
    ASSERT_EQ(args.size(), 14u);
    if (c.overflow) {
      // -1e20 at the first mask voxel of every slice that has one, in the first image (8-bit
      // mask).
      const std::string mask = e2e::read_file(args[6]);
      const std::string image = e2e::lines_of(e2e::read_file(args[7]))[0];
      std::vector<float> values = e2e::read_floats(image);
      const size_t slice = mask.size() / 7;
      poked = 0;
      for (size_t z = 0; z < 7; ++z)
        for (size_t n = z * slice; n < (z + 1) * slice; ++n)
          if (mask[n] != 0) {
            values[n] = -1e20f;
            ++poked;
            break;
          }
      std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(values.data()),
                                                    static_cast<std::streamsize>(values.size() * sizeof(float)));
    }
    const RunBytes one = run_into(TORVA_EXE, args, "--threads 1");
    ASSERT_EQ(one.status, 0) << one.out;
    if (c.overflow) {
      EXPECT_GT(poked, 2);
      EXPECT_THAT(one.out, testing::HasSubstr("Skipped " + std::to_string(poked) +
                                              " mask voxels whose fit overflows single precision"));
    }
    expect_same_bytes(one, run_into(mpirun(c.ranks) + TORVA_MPI_EXE, args, "--threads 1"));
  }
}

// Stops under 3 ranks: before any loop on every rank (a refused input, a run log that cannot
// be created), and on rank 0 alone while the others go on into step 3 (the first result file
// cannot be written). Each ends every rank with status 1, the console text of one torva
// process and its message once.
TEST(Mpi, StopsEndEveryRankOnce) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  const std::vector<std::string> &args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  const e2e::TempDir work("mpi_stop");
  struct Case {
    const char *name;
    int position;        // argument replaced (-1: none)
    std::string value;
    bool result_blocked;  // the first result file's name is taken by a directory in OUTDIR
    const char *message;
  };
  const std::string nofile = work.path() + "/absent";
  std::ofstream(work.path() + "/plain") << "not a directory\n";
  const Case cases[] = {
      {"refused input", 1, "0", false, "Invalid argument NoSubject = 0"},
      {"missing mask", 6, nofile, false, "Cannot open the save file"},
      {"output directory missing", 10, nofile, false, "Cannot create the run log"},
      {"output directory is a file", 10, work.path() + "/plain", false, "Cannot create the run log"},
      {"result file cannot be written", -1, "", true, "Cannot write the result file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = args;
    if (c.position >= 0) a[static_cast<size_t>(c.position)] = c.value;
    const e2e::TempDir out("mpi_stop_out");
    if (c.result_blocked) std::filesystem::create_directory(out.path() + "/BetaMA_h1_P1.dat");
    if (c.position != 10) a[10] = out.path();
    const Outcome want = e2e::run(std::string(TORVA_EXE) + " " + e2e::join(a));
    const Outcome got = e2e::run("timeout 120 " + mpirun(3) + TORVA_MPI_EXE + " " + e2e::join(a));
    EXPECT_EQ(want.status, 1);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(occurrences(got.out, c.message), 1) << got.out;
    EXPECT_EQ(own_lines(got.err), own_lines(want.err));
  }
}

// Ranks started with other options or arguments than rank 0 (an MPMD launch, a wrapper that
// differs between nodes) once hung or aborted without a word: before anything else every rank
// compares what it read with rank 0, and rank 0 names the first rank and item that differ,
// once; every rank ends with status 2 and nothing is written.
TEST(Mpi, RanksStartedDifferentlyStopBeforeAnythingNamingTheDifference) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  std::vector<std::string> args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  struct Case {
    const char *name;
    std::string rank0, others;  // options of rank 0 and of ranks 1 and 2
    int position;               // argument of ranks 1 and 2 replaced (-1: none)
    std::string value;
    const char *message;
  };
  const Case cases[] = {
      {"--storage on the others", "", "--storage packed", -1, "",
       "rank 1 was started with another --storage than rank 0 (\"packed\"; rank 0: \"auto\")"},
      {"--sandwich on rank 0 alone", "--sandwich kc", "", -1, "",
       "rank 1 was started with another --sandwich than rank 0 (\"none\"; rank 0: \"kc\")"},
      {"--fdr written alike is alike; --threads differs", "--fdr 0.05 --threads 1", "--fdr=0.050 --threads 2", -1, "",
       "rank 1 was started with another --threads (or TORVA_NUM_THREADS) than rank 0 (\"2\"; rank 0: \"1\")"},
      {"another mask", "", "", 6, "/elsewhere/mask.dat",
       "rank 1 was started with another argument 7 (MASK) than rank 0 (\"/elsewhere/mask.dat\"; rank 0: \""},
      {"a command line that cannot be read", "", "--threads 0", -1, "",
       "rank 1 cannot use its command line (--threads: \"0\" must be a whole number from 1 to 1024), unlike rank 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir out("mpi_mpmd");
    args[10] = out.path();
    std::vector<std::string> theirs = args;
    if (c.position >= 0) theirs[static_cast<size_t>(c.position)] = c.value;
    const Outcome got = e2e::run("timeout 120 " + mpirun(1) + TORVA_MPI_EXE + " " + c.rank0 + " " + e2e::join(args) +
                                 " : -np 2 " + TORVA_MPI_EXE + " " + c.others + " " + e2e::join(theirs));
    EXPECT_EQ(got.status, 2) << got.err;
    EXPECT_EQ(occurrences(got.err, c.message), 1) << got.err;
    EXPECT_EQ(occurrences(got.err, "torva-mpi: "), 1) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  }
}

namespace {

// An interrupt of the ranks (what mpirun passes on for Ctrl-C) ends the run at once: the run
// log of rank 0 gains its interrupted line, no partial result file is left, and the job ends
// with a non-zero status. The ranks are signalled themselves, early in the run, so the test
// does not depend on how fast mpirun passes a signal on.
// Also during the resamples of --fwe, where each rank runs resamples of its own: no rank is
// left waiting for another and no ResampleMaxima.txt is written.
TEST(Mpi, InterruptEndsTheRunAndSaysSoInTheLog) {
  if (!have_mpirun()) {
    GTEST_SKIP() << "mpirun not found";
  }
  struct Case {
    const char *name;
    const char *study;    // big enough that the run takes seconds after the awaited line
    const char *options;
    const char *awaited;  // the run log line after which the ranks are signalled
  };
  const Case cases[] = {
      {"before any image is read", "--seed 3 --grid 40x40x20 --subjects 16 --dimspd 2", "--threads 1",
       "Input Image Matrix Filename"},
      {"during the resamples", "--seed 3 --grid 16x16x8 --subjects 40 --images 4-6", "--threads 1 --fwe wild",
       "END OF STEP 3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir dir("mpi_interrupt");
    std::vector<std::string> args = e2e::make_study(dir.path() + "/study", c.study);
    ASSERT_EQ(args.size(), 14u);
    const std::string out = dir.path() + "/out";
    ASSERT_TRUE(std::filesystem::create_directory(out));
    args[10] = out;
    // SIGINT to the ranks (their command lines start with the program) once rank 0's run log
    // holds the awaited line.
    const std::string log_path = out + "/TORVA_run_log.txt";
    const Outcome o = e2e::run("bash -c '" + mpirun(2) + TORVA_MPI_EXE + " " + c.options + " " + e2e::join(args) +
                               " >/dev/null 2>&1 </dev/null & job=$!; "
                               "for i in $(seq 3000); do grep -q \"" + c.awaited + "\" " + log_path +
                               " 2>/dev/null && break; sleep 0.02; done; pkill -INT -f \"^" + TORVA_MPI_EXE + " .*" +
                               out + "\"; wait $job; echo status=$?'");
    EXPECT_THAT(o.out, testing::HasSubstr("status=")) << o.out;
    EXPECT_THAT(o.out, testing::Not(testing::HasSubstr("status=0"))) << o.out;
    const std::vector<std::string> log = e2e::lines_of(read_file(log_path));
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, testing::Contains(testing::StartsWith(c.awaited)));
    // SIGINT, or SIGTERM when mpirun ended rank 0 after another rank's interrupt.
    EXPECT_THAT(log.back(), testing::StartsWith("INTERRUPTED: the run was stopped by SIG"));
    EXPECT_THAT(log, testing::Not(testing::Contains("END OF MEXFUNCTION TORVA.")));
    for (const auto &entry : std::filesystem::directory_iterator(out)) {
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
      EXPECT_NE(entry.path().filename(), "ResampleMaxima.txt");
    }
  }
}

}  // namespace
