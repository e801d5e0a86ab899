// Helpers of the end-to-end tests: run a command, read files, generate a study.
#ifndef TORVA_TESTS_DRIVER_E2E_SUPPORT_H
#define TORVA_TESTS_DRIVER_E2E_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

inline std::vector<float> read_floats(const std::string &path) {
  const std::string bytes = read_file(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// A fresh directory under the system's temporary folder.
inline std::string fresh_dir(const std::string &tag) {
  std::string templ = "/tmp/torva_e2e_" + tag + "_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char *made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// Runs a shell command with standard input from `input` (a string fed through a file).
inline Outcome run(const std::string &command, const std::string &input = "") {
  const std::string dir = fresh_dir("cmd");
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in) << input;
  const std::string full = "(" + command + ") <" + in + " >" + out + " 2>" + err;
  const int raw = std::system(full.c_str());
  Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  std::system(("rm -rf " + dir).c_str());
  return o;
}

// The fourteen arguments a generated study prints, split at blanks.
inline std::vector<std::string> split_words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream s(text);
  std::string w;
  while (s >> w) words.push_back(w);
  return words;
}

inline std::string join(const std::vector<std::string> &words) {
  std::string all;
  for (const std::string &w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// Writes a study with the generator into dir and returns its fourteen arguments.
inline std::vector<std::string> make_study(const std::string &dir, const std::string &options) {
  const Outcome o = run(std::string(MAKE_STUDY_EXE) + " --out " + dir + " " + options);
  if (o.status != 0) return {};
  return split_words(o.out);
}

}  // namespace e2e

#endif
