// The MEX module inside a real Octave process: the same results as the stand-alone program,
// and a host that survives every stop of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../driver/e2e_support.h"

using e2e::Outcome;
using e2e::read_file;
using testing::HasSubstr;

namespace {

bool have_octave() { return std::string(OCTAVE_CLI).size() > 0 && e2e::exists(TORVA_MEX); }

std::string mex_dir() {
  const std::string path = TORVA_MEX;
  return path.substr(0, path.rfind('/'));
}

// The fourteen arguments as an Octave argument list: numbers as doubles, text as char arrays.
std::string octave_args(const std::vector<std::string> &a) {
  std::string s;
  for (int i = 0; i < 14; ++i) {
    const bool text = i == 4 || i == 5 || i == 6 || i == 7 || i == 9 || i == 10;
    s += (i ? ", " : "") + (text ? "'" + a[i] + "'" : a[i]);
  }
  return s;
}

// Runs Octave code with the module on its path; `input` feeds the standard input.
Outcome octave(const std::string &code, const std::string &input = "") {
  const e2e::TempDir dir("oct");
  const std::string script = dir.path() + "/script.m";
  std::ofstream(script) << "addpath('" << mex_dir() << "');\n" << code << "\n";
  return e2e::run(std::string(OCTAVE_CLI) + " --no-gui --norc --quiet " + script, input);
}

// try/catch that prints the error identifier of a call that must fail.
std::string expect_error(const std::string &call) {
  return "try\n  " + call + ";\n  disp('NO ERROR');\ncatch err\n  printf('ERRORID=%s\\n', err.identifier);\n"
         "  printf('MESSAGE=%s\\n', err.message);\nend\n";
}

}  // namespace

TEST(Octave, ModuleAndStandAloneGiveIdenticalFilesAndLogs) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  // A study of its own: two components and 16-bit images take more of the module's paths than
  // the shared study.
  const e2e::TempDir dir("octstudy");
  const std::vector<std::string> args = e2e::make_study(dir.path(), "--seed 5 --dimspd 2 --width 16");
  ASSERT_EQ(args.size(), 14u);
  const Outcome alone = e2e::run(std::string(TORVA_EXE) + " --threads 1 " + e2e::join(args));
  ASSERT_EQ(alone.status, 0) << alone.out;
  const e2e::TempDir saved_dir("saved");
  const std::string &saved = saved_dir.path();
  ASSERT_EQ(e2e::run("cp " + args[10] + "/* " + saved).status, 0);

  // Three worker threads and the progress line (on standard error) in the module.
  const Outcome mex =
      octave("torva(" + octave_args(args) + ", 'Threads', 3, 'Progress', true);\ndisp('MEX DONE');");
  ASSERT_EQ(mex.status, 0) << mex.out << mex.err;
  EXPECT_THAT(mex.err, HasSubstr("\rstep 3: 0/"));
  EXPECT_THAT(mex.out, testing::Not(HasSubstr("step 3")));
  EXPECT_THAT(mex.out, HasSubstr("END OF MEXFUNCTION TORVA."));
  EXPECT_THAT(mex.out, HasSubstr("MEX DONE"));
  const std::vector<std::string> listed = e2e::lines_of(read_file(args[10] + "/OutputFilenames.txt"));
  ASSERT_FALSE(listed.empty());
  for (const std::string &f : listed) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(saved + name)) << name;
  }
  EXPECT_EQ(read_file(args[10] + "/TORVA_run_log.txt"), read_file(saved + "/TORVA_run_log.txt"));
  EXPECT_EQ(read_file(args[10] + "/OutputFilenames.txt"), read_file(saved + "/OutputFilenames.txt"));
}

TEST(Octave, NiftiStudyWithTheReportAndNiftiPairs) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  const e2e::TempDir dir("octnifti");
  const std::vector<std::string> args = e2e::make_study(dir.path(), "--seed 3 --subjects 5 --nifti");
  ASSERT_EQ(args.size(), 14u);
  const std::string out = args[10];
  // 'report', false: no page; 'Nifti', true: twins (here the mask is NIfTI anyway).
  const Outcome off = octave("torva(" + octave_args(args) + ", 'report', false, 'Nifti', true);");
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_FALSE(e2e::exists(out + "/report.html"));
  const std::vector<std::string> dats = e2e::lines_of(read_file(out + "/OutputFilenames.txt"));
  const std::vector<std::string> niis = e2e::lines_of(read_file(out + "/OutputNifti.txt"));
  ASSERT_EQ(niis.size(), dats.size());
  for (const std::string &n : niis) EXPECT_TRUE(e2e::exists(n)) << n;
  // The default writes the page.
  const Outcome on = octave("torva(" + octave_args(args) + ");");
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_THAT(read_file(out + "/report.html"), HasSubstr("data-fig=\"countbig_6\""));
}

// The name-value pairs 'Sandwich' and 'FDR' (any case, text or number) give the files of
// the stand-alone program's --sandwich and --fdr, and the diagnostics the program writes on
// standard error (cap and FDR counts, storage layout) reach the Octave console.
TEST(Octave, SandwichAndFdrOptionsMatchTheStandAloneProgram) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  std::vector<std::string> args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  const e2e::TempDir alone_dir("optalone"), mex_dir("optmex");
  args[10] = alone_dir.path();
  const Outcome alone = e2e::run(std::string(TORVA_EXE) + " --sandwich md --fdr 0.1 " + e2e::join(args));
  ASSERT_EQ(alone.status, 0) << alone.err;
  args[10] = mex_dir.path();
  const Outcome mex = octave("torva(" + octave_args(args) + ", 'sandwich', 'MD', 'Fdr', 0.1);\ndisp('MEX DONE');");
  ASSERT_EQ(mex.status, 0) << mex.out << mex.err;
  EXPECT_THAT(mex.out, HasSubstr("MEX DONE"));
  EXPECT_THAT(alone.err, HasSubstr("torva: sandwich md: eigenvalue cap applied at scales 1 to 6 at"));
  for (const std::string &line : e2e::lines_of(alone.err)) {
    if (line.rfind("torva: storage: ", 0) != 0) {
      EXPECT_THAT(mex.out, HasSubstr(line + "\n"));
    }
  }
  EXPECT_THAT(mex.out, HasSubstr("torva: storage: "));
  EXPECT_THAT(mex.err, testing::Not(HasSubstr("torva: ")));
  const std::vector<std::string> listed = e2e::lines_of(read_file(alone_dir.path() + "/OutputFilenames.txt"));
  ASSERT_EQ(listed.size(), e2e::lines_of(read_file(mex_dir.path() + "/OutputFilenames.txt")).size());
  EXPECT_THAT(read_file(alone_dir.path() + "/OutputFilenames.txt"), HasSubstr("/BfdrPMA_h6.dat"));
  for (const std::string &f : listed) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(mex_dir.path() + name)) << name;
  }
}

TEST(Octave, HostSurvivesEveryStopAndRunsTheNextCall) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  std::vector<std::string> args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  const e2e::TempDir out("octstops");
  const std::string &dir = out.path();  // results, and the place of the missing files
  args[10] = dir;
  std::vector<std::string> no_constraints = args, no_time = args, no_list = args, no_dir = args;
  no_constraints[9] = dir + "/missing_constraints.txt";
  no_time[4] = dir + "/missing_times.txt";
  no_list[7] = dir + "/missing_list.txt";
  no_dir[10] = dir + "/missing/out";
  const std::string code =
      expect_error("torva(" + octave_args(no_constraints) + ")") +
      expect_error("torva(" + octave_args(no_time) + ")") +
      expect_error("torva(" + octave_args(no_list) + ")") +
      expect_error("torva(" + octave_args(no_dir) + ")") +
      expect_error("torva(1, 2, 3)") +
      expect_error("torva(" + octave_args(args) + ", 'Threads', 0)") +
      expect_error("torva(" + octave_args(args) + ", 'Fibres', 2)") +
      expect_error("torva(" + octave_args(args) + ", 'Threads')") +
      "torva(" + octave_args(args) + ", 'THREADS', 2);\ndisp('SURVIVED');\n";
  // One line for the "pause" of the missing image list.
  const Outcome o = octave(code, "\n");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::vector<std::string> lines = e2e::lines_of(o.out);
  std::vector<std::string> ids;
  for (const std::string &l : lines)
    if (l.rfind("ERRORID=", 0) == 0) ids.push_back(l.substr(8));
  EXPECT_EQ(ids, (std::vector<std::string>{"TORVA:fatal", "TORVA:input", "TORVA:fatal", "TORVA:output", "TORVA:usage",
                                            "TORVA:usage", "TORVA:usage", "TORVA:usage"}));
  EXPECT_THAT(o.out, HasSubstr("MESSAGE=torva: option 'Threads': \"0\" must be a whole number from 1 to 1024\n"));
  EXPECT_THAT(o.out, HasSubstr("MESSAGE=torva: unknown option 'Fibres'\n"));
  EXPECT_THAT(o.out, HasSubstr("Cannot open the time-point file: " + no_time[4] + "\n"));
  EXPECT_THAT(o.out, HasSubstr("Cannot open the input image matrix file"));
  EXPECT_THAT(o.out, HasSubstr("SURVIVED"));
  EXPECT_THAT(o.out, testing::Not(HasSubstr("NO ERROR")));
  // The stopped runs closed their logs with their failure lines.
  const std::string log = read_file(args[10] + "/TORVA_run_log.txt");
  EXPECT_THAT(log, HasSubstr("END OF MEXFUNCTION TORVA."));
}

// torva('table', ...): the stand-alone table run's result bytes and run log (paths aside); a
// refused table raises TORVA:input naming its line and column and writes nothing.
TEST(Octave, TableCallMatchesTheStandAloneTableRun) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  const e2e::TempDir dir("octtable");
  const std::vector<std::string> args = e2e::make_study(dir.path() + "/s", "--seed 6 --dimspd 2 --table");
  ASSERT_EQ(args.size(), 14u);
  const std::string table = dir.path() + "/s/study.tsv";
  const e2e::TempDir alone_dir("tabalone"), mex_dir("tabmex"), refused_dir("tabrefused");
  const Outcome alone = e2e::run(std::string(TORVA_EXE) + " table --sandwich kc --model '1 + group + time' --test "
                                 "group --component 2 --dims 12 10 6 " + table + " " + args[6] + " " + alone_dir.path());
  ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
  std::ofstream(dir.path() + "/s/bad.csv") << "subject,time,group,image1,image2\ns1,0,a,x.dat,y.dat\n"
                                              "s1,soon,a,x.dat,y.dat\n";
  const Outcome mex = octave(
      "torva('table', '" + table + "', '" + args[6] + "', '" + mex_dir.path() +
      "', 'Model', '1 + group + time', 'test', 'group', 'Component', 2, 'Dims', [12 10 6], 'Sandwich', 'kc');\n"
      "disp('MEX DONE');\n" +
      expect_error("torva('table', '" + dir.path() + "/s/bad.csv', '" + args[6] + "', '" + refused_dir.path() +
                   "', 'Model', '1 + group + time', 'Test', 'group', 'Dims', [12 10 6])"));
  ASSERT_EQ(mex.status, 0) << mex.out << mex.err;
  EXPECT_THAT(mex.out, HasSubstr("MEX DONE"));
  EXPECT_THAT(mex.out, HasSubstr("ERRORID=TORVA:input\nMESSAGE=torva: Table " + dir.path() +
                                 "/s/bad.csv, line 3, column 2 (time): \"soon\" is not a finite number.\n"));
  EXPECT_TRUE(std::filesystem::is_empty(refused_dir.path()));
  const std::vector<std::string> listed = e2e::lines_of(read_file(alone_dir.path() + "/OutputFilenames.txt"));
  ASSERT_EQ(listed.size(), 45u);
  for (const std::string &f : listed) {
    const std::string name = f.substr(f.rfind('/'));
    EXPECT_TRUE(read_file(f) == read_file(mex_dir.path() + name)) << name;
  }
  EXPECT_EQ(e2e::neutral(read_file(mex_dir.path() + "/TORVA_run_log.txt"), mex_dir.path()),
            e2e::neutral(read_file(alone_dir.path() + "/TORVA_run_log.txt"), alone_dir.path()));
  EXPECT_THAT(read_file(mex_dir.path() + "/study/command.txt"), HasSubstr("torva --sandwich=kc 2 8 3 "));
  for (const char *file : {"time_points.txt", "design.txt", "constraints.txt", "design_columns.txt"})
    EXPECT_EQ(read_file(mex_dir.path() + "/study/" + file), read_file(alone_dir.path() + "/study/" + file)) << file;
}

TEST(MexModule, ExportsOnlyItsEntryPoint) {
  // The module's own allocation operators hand out host memory; were they exported, they
  // would replace the host process's operators.
  if (!e2e::exists(TORVA_MEX)) GTEST_SKIP() << "the MEX module is not built";
  const Outcome o = e2e::run(std::string("nm -D --defined-only ") + TORVA_MEX);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> lines = e2e::lines_of(o.out);
  ASSERT_FALSE(lines.empty());
  for (const std::string &l : lines) EXPECT_THAT(l, testing::EndsWith(" mexFunction"));
  const Outcome local = e2e::run(std::string("nm ") + TORVA_MEX);
  EXPECT_THAT(local.out, HasSubstr(" t _Znwm\n"));  // defined, but local to the module
}

// 'Calibrate', true beside 'FWE' gives the stand-alone program's calibrated maps; without
// 'FWE' the call is refused as malformed (TORVA:usage) and the next call runs.
TEST(Octave, CalibrateMatchesTheStandAloneProgramAndNeedsFwe) {
  if (!have_octave()) GTEST_SKIP() << "octave-cli or the MEX module is not available";
  std::vector<std::string> args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  const e2e::TempDir alone_dir("calalone"), mex_dir("calmex");
  args[10] = alone_dir.path();
  const Outcome alone = e2e::run(std::string(TORVA_EXE) + " --no-report --fwe wild --resamples 19 --calibrate " +
                                 e2e::join(args));
  ASSERT_EQ(alone.status, 0) << alone.err;
  args[10] = mex_dir.path();
  const Outcome mex = octave(expect_error("torva(" + octave_args(args) + ", 'Calibrate', true)") + "torva(" +
                             octave_args(args) + ", 'Report', false, 'FWE', 'wild', 'Resamples', 19, 'calibrate', 1);\n"
                             "disp('MEX DONE');");
  ASSERT_EQ(mex.status, 0) << mex.out << mex.err;
  EXPECT_THAT(mex.out, HasSubstr("ERRORID=TORVA:usage\nMESSAGE=torva: --calibrate: the calibrated maps pool the resamples of "
                                 "--fwe, so it needs --fwe wild|perm\n"));
  EXPECT_THAT(mex.out, HasSubstr("MEX DONE"));
  for (int h : {1, 5, 6}) {
    const std::string name = "/BcalPMA_h" + std::to_string(h) + ".dat";
    EXPECT_TRUE(e2e::exists(mex_dir.path() + name)) << name;
    EXPECT_TRUE(read_file(alone_dir.path() + name) == read_file(mex_dir.path() + name)) << name;
  }
}
