// Whole runs with several worker threads: every output byte as with one thread, and the
// progress line on standard error only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

using e2e::Outcome;
using e2e::read_file;
using testing::HasSubstr;

namespace {

// Standard error less the one "torva: storage: ..." line every run writes before step 1.
std::string without_storage_line(const std::string &err) {
  const std::string head = "torva: storage: ";
  if (err.compare(0, head.size(), head) != 0) return err;
  const std::size_t end = err.find('\n');
  return end == std::string::npos ? std::string() : err.substr(end + 1);
}

using e2e::neutral;

// The report page less the two figures that differ from run to run: its run time and the
// time it finished. The rest, the PNG bytes of its maps included, is the same for any number
// of workers.
std::string page_without_times(std::string page) {
  for (const std::string key : {"data-fig=\"run_time\" class=\"args\">", "data-fig=\"finished\" class=\"args\">"}) {
    const std::size_t at = page.find(key);
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size();
    page.erase(from, page.find('<', from) - from);
  }
  return page;
}

// One run's outputs with its output folder's path taken out: stdout, and every file of the
// folder by name (the result volumes, OutputFilenames.txt, the run log, the report page).
struct RunBytes {
  int status = -1;
  std::string out;
  std::vector<std::pair<std::string, std::string>> files;
};

RunBytes run_into(const std::string &prefix, std::vector<std::string> args, const std::string &options) {
  const e2e::TempDir dir("threads");
  args[10] = dir.path();
  const Outcome o = e2e::run(prefix + std::string(TORVA_EXE) + " " + options + " " + e2e::join(args));
  RunBytes r;
  r.status = o.status;
  r.out = neutral(o.out, dir.path());
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string bytes = neutral(read_file(dir.path() + "/" + name), dir.path());
    r.files.emplace_back(name, name == "report.html" ? page_without_times(bytes) : bytes);
  }
  return r;
}

void expect_same_bytes(const RunBytes &want, const RunBytes &got) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_TRUE(got.out == want.out) << "console text differs";
  ASSERT_EQ(got.files.size(), want.files.size());
  for (size_t i = 0; i < want.files.size(); ++i) {
    EXPECT_EQ(got.files[i].first, want.files[i].first);
    EXPECT_TRUE(got.files[i].second == want.files[i].second) << want.files[i].first;
  }
}

}  // namespace

// The shared study (a single-image subject, constant voxels, voxels that stop at scales 4-6)
// and a DimSPD 2 study with non-finite voxels; 2, 3 and 8 threads (more than the cores of
// the test machine) against one, through the option and through TORVA_NUM_THREADS.
TEST(Threads, EveryOutputByteMatchesOneThread) {
  const e2e::TempDir other("threads_study");
  struct Case {
    const char *name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"shared study", e2e::shared_study().args},
      {"DimSPD 2, non-finite voxels, single-image subjects",
       e2e::make_study(other.path(), "--seed 23 --dimspd 2 --poison --grid 9x8x5 --images 1-3")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.args.size(), 14u);
    const RunBytes one = run_into("", c.args, "--threads 1");
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_GT(one.files.size(), 10u);
    for (const char *threads : {"2", "3", "8"}) {
      SCOPED_TRACE(threads);
      expect_same_bytes(one, run_into("", c.args, std::string("--threads ") + threads));
    }
    expect_same_bytes(one, run_into("TORVA_NUM_THREADS=3 ", c.args, ""));
  }
}

TEST(Threads, ProgressGoesToStandardErrorOnly) {
  std::vector<std::string> args = e2e::shared_study().args;
  ASSERT_EQ(args.size(), 14u);
  const e2e::TempDir a("progress"), b("quiet");
  args[10] = a.path();
  const Outcome shown = e2e::run(std::string(TORVA_EXE) + " --progress --threads 2 " + e2e::join(args));
  args[10] = b.path();
  const Outcome quiet = e2e::run(std::string(TORVA_EXE) + " --progress --quiet " + e2e::join(args));
  ASSERT_EQ(shown.status, 0);
  ASSERT_EQ(quiet.status, 0);
  // Each step opens its line at 0, ends complete and cleared.
  for (const char *step : {"step 1", "step 3"}) {
    SCOPED_TRACE(step);
    EXPECT_THAT(shown.err, HasSubstr(std::string("\r") + step + ": 0/"));
    EXPECT_THAT(shown.err, HasSubstr(" voxels/s"));
  }
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K");
  // Standard error holds the storage line only.
  EXPECT_EQ(without_storage_line(quiet.err), "");
  EXPECT_EQ(neutral(shown.out, a.path()), neutral(quiet.out, b.path()));
  // Standard error is not a terminal here: no line unless asked for.
  args[10] = b.path();
  EXPECT_EQ(without_storage_line(e2e::run(std::string(TORVA_EXE) + " " + e2e::join(args)).err), "");
}
