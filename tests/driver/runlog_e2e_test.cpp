// Runs that do not complete: a run log or result that cannot be written, a run interrupted
// by a signal, an output folder holding an earlier run's files. What the folder holds must
// still be the truth: the log line by line up to the end, a list naming complete files of
// this run only, no partly written result left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "e2e_support.h"

using e2e::Outcome;
using e2e::read_file;
using testing::HasSubstr;

namespace {

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t grid_bytes(const std::vector<std::string> &args) {
  return 4u * std::stoul(args[11]) * std::stoul(args[12]) * std::stoul(args[13]);
}

// Every name the list holds is a complete result volume, and no partial file is left.
void expect_truthful_folder(const std::string &out, const std::vector<std::string> &args) {
  for (const std::string &name : names_in(out)) EXPECT_THAT(name, testing::Not(HasSubstr(".partial")));
  if (!e2e::exists(out + "/OutputFilenames.txt")) return;
  for (const std::string &listed : e2e::lines_of(read_file(out + "/OutputFilenames.txt"))) {
    SCOPED_TRACE(listed);
    EXPECT_EQ(listed.rfind(out + "/", 0), 0u);
    EXPECT_EQ(read_file(listed).size(), grid_bytes(args));
  }
}

// An earlier run's list and one of its files, in the folder before a run starts.
void leave_earlier_run(const std::string &out) {
  std::ofstream(out + "/BetaMA_h1_P9.dat") << "earlier";
  std::ofstream(out + "/OutputFilenames.txt") << out << "/BetaMA_h1_P9.dat\n";
}

std::string torva_command(const std::vector<std::string> &args) {
  return std::string(TORVA_EXE) + " " + e2e::join(args);
}

TEST(RunLog, LogThatCannotBeWrittenStopsTheRunWithTheReason) {
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  const e2e::TempDir out("fulllog");
  std::vector<std::string> args = study.args;
  args[10] = out.path();
  const std::string log = out.path() + "/TORVA_run_log.txt";
  // No byte may be written (a full disk, as far as the log can tell); the console passes
  // through a pipe, which the limit does not bind.
  const e2e::TempDir status_dir("fulllogstatus");
  const std::string status = status_dir.path() + "/status";
  const Outcome o = e2e::run("{ (trap '' XFSZ; ulimit -f 0; exec " + torva_command(args) + "); echo $? >" +
                             status + "; } | cat");
  EXPECT_EQ(read_file(status), "1\n");
  EXPECT_EQ(o.out, "Cannot write the run log " + log + ": File too large\n");
  EXPECT_THAT(names_in(out.path()), testing::ElementsAre("TORVA_run.lock", "TORVA_run_log.txt"));
}

TEST(RunLog, ResultThatCannotBeWrittenEndsTheRunWithATruthfulFolder) {
  // A file-size limit of 2 KiB: the run log fits, the first result volume does not.
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  ASSERT_GT(grid_bytes(study.args), 2048u);
  const e2e::TempDir out("fsize");
  std::vector<std::string> args = study.args;
  args[10] = out.path();
  leave_earlier_run(out.path());
  // The limit binds torva alone; its console passes through a pipe, which it does not bind.
  const e2e::TempDir status_dir("fsizestatus");
  const std::string status = status_dir.path() + "/status";
  const Outcome o = e2e::run("{ (trap '' XFSZ; ulimit -f 2; exec " + torva_command(args) + "); echo $? >" +
                             status + "; } | cat");
  EXPECT_EQ(read_file(status), "1\n");
  const std::string message =
      "Cannot write the result file " + out.path() + "/BetaMA_h1_P1.dat: File too large";
  EXPECT_THAT(o.out, HasSubstr(message + "\n"));
  const std::vector<std::string> log = e2e::lines_of(read_file(out.path() + "/TORVA_run_log.txt"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), message);
  EXPECT_THAT(log, testing::Contains("END OF STEP 2: Define the neighborhoods at each voxel"));
  EXPECT_EQ(read_file(out.path() + "/OutputFilenames.txt"), "");
  expect_truthful_folder(out.path(), args);
}

// A running torva with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  explicit Child(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(TORVA_EXE));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(TORVA_EXE, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // Reads the console until it holds text; false at its end.
  bool wait_for(const std::string &text) {
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Keeps the console flowing for up to ms milliseconds, so that the run never waits on a
  // full pipe.
  void drain(int ms) {
    pollfd p{out, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, ms) > 0) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  // Reads the console to its end and waits for the run's; the exit status, or -1.
  int finish() {
    wait_for("\x01never printed");
    int raw = 0;
    waitpid(pid, &raw, 0);
    pid = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  // Signals the run and waits for its end; the exit status, or -1 when it did not exit.
  int stop(int signal_number) {
    kill(pid, signal_number);
    int raw = 0;
    waitpid(pid, &raw, 0);
    pid = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

struct InterruptCase {
  const char *name;
  int signal_number;
  const char *signal_name;
  int status;
  bool during_step3;  // signal once the list names a file; else at the step-1 banner
  bool nifti;         // with NIfTI twins
};

TEST(RunLog, InterruptedRunSaysSoAndLeavesNoPartialFile) {
  const e2e::TempDir dir("interrupt");
  // Big enough to take seconds: the signal arrives while the run works.
  const std::vector<std::string> study =
      e2e::make_study(dir.path() + "/study", "--seed 3 --grid 24x24x10 --subjects 12 --dimspd 2");
  ASSERT_EQ(study.size(), 14u);
  const InterruptCase cases[] = {
      {"SIGINT after step 1", SIGINT, "SIGINT", 130, false, false},
      {"SIGTERM while result files and their twins are written", SIGTERM, "SIGTERM", 143, true, true},
  };
  for (const InterruptCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.path() + "/" + c.signal_name;
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    leave_earlier_run(out);
    std::vector<std::string> args = study;
    args[10] = out;
    std::vector<std::string> command = args;
    if (c.nifti) command.insert(command.begin(), "--nifti");
    Child run(command);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_for("pointINDX="));  // printed after the step-1 log line
    if (c.during_step3) {
      // The list is this run's once it names a file of scale 1.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (read_file(out + "/OutputFilenames.txt").find("BetaMA_h1_P1") == std::string::npos &&
             std::chrono::steady_clock::now() < give_up)
        run.drain(2);
    }
    EXPECT_EQ(run.stop(c.signal_number), c.status);

    const std::vector<std::string> log = e2e::lines_of(read_file(out + "/TORVA_run_log.txt"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              std::string("INTERRUPTED: the run was stopped by ") + c.signal_name + " before it completed.");
    EXPECT_THAT(log, testing::Contains("END OF STEP 1: Carry out voxel-wise Wald test."));
    EXPECT_THAT(log, testing::Not(testing::Contains("END OF MEXFUNCTION TORVA.")));
    expect_truthful_folder(out, args);
    const std::string list = read_file(out + "/OutputFilenames.txt");
    EXPECT_THAT(list, testing::Not(HasSubstr("BetaMA_h1_P9")));  // the earlier run's list is gone
    if (c.during_step3) {
      EXPECT_EQ(list.rfind(out + "/BetaMA_h1_P1.dat\n", 0), 0u);
    }
    // Every listed twin is in the folder, and every twin in the folder is a complete gzip
    // stream (the signal may fall between a twin's rename and its listing, as for a volume).
    for (const std::string &listed : e2e::lines_of(read_file(out + "/OutputNifti.txt"))) {
      EXPECT_TRUE(e2e::exists(listed)) << listed;
    }
    for (const std::string &name : names_in(out)) {
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".nii.gz") == 0) {
        EXPECT_EQ(e2e::run("gzip -t '" + out + "/" + name + "'").status, 0) << name;
      }
    }
  }
}

// One run per output folder: a second run into a folder in use is refused at once and
// touches nothing there; the first run ends complete, its log and list its own.
TEST(RunLog, SecondRunIntoAFolderInUseIsRefusedAndTouchesNothing) {
  const e2e::TempDir dir("concurrent");
  const std::vector<std::string> study =
      e2e::make_study(dir.path() + "/study", "--seed 3 --grid 24x24x10 --subjects 12 --dimspd 2");
  ASSERT_EQ(study.size(), 14u);
  const std::string out = dir.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  std::vector<std::string> args = study;
  args[10] = out;
  Child first(args);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(first.wait_for("pointINDX="));
  const std::string log_so_far = read_file(out + "/TORVA_run_log.txt");

  const Outcome second = e2e::run(torva_command(args));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, out + " is in use by another torva run\n");
  EXPECT_EQ(read_file(out + "/TORVA_run_log.txt").rfind(log_so_far, 0), 0u) << "the first run's log is untouched";

  EXPECT_EQ(first.finish(), 0);
  const std::vector<std::string> log = e2e::lines_of(read_file(out + "/TORVA_run_log.txt"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "END OF MEXFUNCTION TORVA.");
  EXPECT_EQ(std::count(log.begin(), log.end(), "Output directory:" + out), 1);
  const std::vector<std::string> listed = e2e::lines_of(read_file(out + "/OutputFilenames.txt"));
  EXPECT_EQ(listed.size(), 45u) << "DimSPD 2: every result file of the run";
  expect_truthful_folder(out, args);

  // Once the first run is over the folder is free again.
  EXPECT_EQ(e2e::run(torva_command(args)).status, 0);
}

// The report page: written under a temporary name and renamed; one that cannot be written
// ends the run with status 1 while the result files stay listed and complete; an earlier
// run's page (and NIfTI list) is removed when a run starts, so a refused rerun leaves none.
TEST(RunLog, ReportPageThatCannotBeWrittenEndsTheRunAfterCompleteResults) {
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  const e2e::TempDir out("page");
  std::vector<std::string> args = study.args;
  args[10] = out.path();
  const std::string page = out.path() + "/report.html";
  ASSERT_EQ(mkdir(page.c_str(), 0700), 0);  // a directory in the page's way
  const Outcome o = e2e::run(torva_command(args));
  EXPECT_EQ(o.status, 1);
  const std::string message = "Cannot write the report page " + page + ": Is a directory";
  EXPECT_THAT(o.out, HasSubstr("END OF STEP 3"));
  EXPECT_THAT(o.out, testing::EndsWith(message + "\n"));
  const std::vector<std::string> log = e2e::lines_of(read_file(out.path() + "/TORVA_run_log.txt"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), message);
  const std::vector<std::string> listed = e2e::lines_of(read_file(out.path() + "/OutputFilenames.txt"));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), out.path() + "/BcorPMA_h6.dat") << "every result file is listed";
  expect_truthful_folder(out.path(), args);

  // A rerun that is refused leaves neither the earlier page nor the earlier NIfTI list.
  ASSERT_EQ(rmdir(page.c_str()), 0);
  std::ofstream(page) << "<html>earlier</html>";
  std::ofstream(out.path() + "/OutputNifti.txt") << out.path() << "/BetaMA_h1_P1.nii.gz\n";
  args[0] = "0";  // DimSPD 0: refused after the log is opened
  EXPECT_EQ(e2e::run(torva_command(args)).status, 1);
  EXPECT_FALSE(e2e::exists(page));
  EXPECT_FALSE(e2e::exists(out.path() + "/OutputNifti.txt"));
  EXPECT_FALSE(e2e::exists(out.path() + "/OutputFilenames.txt"));
}

// Links planted in the output folder at the names a run writes are replaced, never followed:
// the files they point to keep their bytes, and the run's files are in their place.
TEST(RunLog, LinksPlantedInTheFolderAreNeverFollowed) {
  const e2e::SharedStudy &study = e2e::shared_study();
  ASSERT_EQ(study.args.size(), 14u);
  const e2e::TempDir out("links"), elsewhere("linktargets");
  std::vector<std::string> args = study.args;
  args[10] = out.path();
  const std::vector<std::string> names = {"TORVA_run.lock", "TORVA_run_log.txt", "report.html", "report.html.partial",
                                          "OutputFilenames.txt", "BetaMA_h1_P1.dat.partial", "BcorPMA_h6.dat"};
  for (const std::string &n : names) {
    std::ofstream(elsewhere.path() + "/" + n) << "victim";
    ASSERT_EQ(symlink((elsewhere.path() + "/" + n).c_str(), (out.path() + "/" + n).c_str()), 0);
  }
  const Outcome o = e2e::run(torva_command(args));
  EXPECT_EQ(o.status, 0) << o.out;
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(read_file(elsewhere.path() + "/" + n), "victim");
    struct stat st;
    if (n.find(".partial") != std::string::npos) {
      EXPECT_NE(lstat((out.path() + "/" + n).c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(lstat((out.path() + "/" + n).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_THAT(read_file(out.path() + "/report.html"), HasSubstr("<html"));
  expect_truthful_folder(out.path(), args);
}

}  // namespace
