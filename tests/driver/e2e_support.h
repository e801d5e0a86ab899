// Helpers of the end-to-end tests: run a command, read files, generate a study, private
// temporary folders, and the shared study of the ctest run.
#ifndef TORVA_TESTS_DRIVER_E2E_SUPPORT_H
#define TORVA_TESTS_DRIVER_E2E_SUPPORT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

// Defined when the tests are built with AddressSanitizer, whose shadow memory exceeds any small
// address-space cap and counts in the resident size.
#if defined(__SANITIZE_ADDRESS__)
#define TORVA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_TEST_ASAN 1
#endif
#endif

namespace e2e {

struct Outcome {
  int status;        // exit status, or -1 when the command did not exit normally
  std::string out;   // standard output
  std::string err;   // standard error
};

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The fields of text between the separators (an empty field kept, the last one too).
inline std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == separator) fields.emplace_back();
    else fields.back() += c;
  }
  return fields;
}

// The lines of text (an empty last line, after the final newline, left out).
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines = split(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

inline std::vector<float> read_floats(const std::string &path) {
  const std::string bytes = read_file(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The tests' temporary folder (tests/temp_dir.h).
using TempDir = torva_tests::TempDir;

// Runs a shell command with standard input from `input` (a string fed through a file).
inline Outcome run(const std::string &command, const std::string &input = "") {
  const TempDir dir("cmd");
  const std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  std::ofstream(in) << input;
  const std::string full = "(" + command + ") <" + in + " >" + out + " 2>" + err;
  const int raw = std::system(full.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

// The fourteen arguments a generated study prints, split at blanks.
inline std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream s(text);
  std::string w;
  while (s >> w) words.push_back(w);
  return words;
}

// Text with every occurrence of `from` (an output folder's path) replaced by "@OUT@".
inline std::string neutral(std::string text, const std::string &from) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), "@OUT@");
  return text;
}

inline std::string join(const std::vector<std::string> &words) {
  std::string all;
  for (const std::string &w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// The names in dir (no dot files), sorted; none when dir cannot be read.
inline std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    if (name[0] != '.') names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef TORVA_EXE
// The stand-alone program without its report page, with options, on the fourteen arguments
// args with OUTDIR replaced by out.
inline std::string torva_cmd(const std::string &options, std::vector<std::string> args, const std::string &out) {
  args[10] = out;
  return std::string(TORVA_EXE) + " --no-report " + options + " " + join(args);
}
#endif

// Writes a study with the generator into dir and returns its fourteen arguments.
inline std::vector<std::string> make_study(const std::string &dir, const std::string &options) {
  const Outcome o = run(std::string(MAKE_STUDY_EXE) + " --out " + dir + " " + options);
  if (o.status != 0) return {};
  return split_words(o.out);
}

// Peak resident size in MiB of one run of the program (its output dropped), -1 when it did not
// end with status 0.
[[maybe_unused]] inline double measured_peak_mib(const std::vector<std::string> &argv) {
  std::vector<char *> c;
  for (const std::string &a : argv) c.push_back(const_cast<char *>(a.c_str()));
  c.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(c[0], c.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

// The study shared by every end-to-end test of a ctest run (driver and host tests). The
// ctest fixture e2e_study generates it once, before the first test that requires it, into
// TORVA_E2E_STUDY (a folder of the build tree) with the generator options
// TORVA_E2E_STUDY_OPTIONS, writes its fourteen arguments to arguments.txt there, and removes
// the folder after the last test. Tests only read it: a test that runs torva on it gives
// OUTDIR (argument 10) a TempDir of its own, and a test that needs another study generates it
// into a TempDir.
//
// A test executable run by hand, outside ctest, finds no arguments.txt and generates the
// study itself into the same folder with the same options (arguments.txt is written last, so
// a half-written study is never taken); it stays there until the next ctest run's cleanup.
struct SharedStudy {
  std::string dir;                 // the folder of the study's input files
  std::vector<std::string> args;   // its fourteen arguments; empty when it cannot be had
};

inline const SharedStudy &shared_study() {
  static const SharedStudy study = [] {
    SharedStudy s;
    s.dir = TORVA_E2E_STUDY;
    const std::string listed = s.dir + "/arguments.txt";
    if (!exists(listed)) {
      const std::vector<std::string> args = make_study(s.dir, TORVA_E2E_STUDY_OPTIONS);
      if (args.size() != 14) return s;
      std::ofstream(listed + ".part") << join(args) << "\n";
      std::rename((listed + ".part").c_str(), listed.c_str());
    }
    s.args = split_words(read_file(listed));
    return s;
  }();
  return study;
}

}  // namespace e2e

#endif
