// Writing a table's study in the fourteen-argument file layouts.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "table/table.h"

namespace torva {

namespace {

[[noreturn]] void cannot_write(const Run &run, const char *path, int error) {
  stop_output(run, "Cannot write the file %s: %s", path, std::strerror(error));
}

// A study file written as it is formed; any failed write stops the run once the file is done.
struct OutFile {
  const Run &run;
  Text path;
  File f;
  OutFile(const Run &r, const char *folder, const char *name) : run(r) {
    text_printf(path, "%s/%s", folder, name);
    f = File(path.data(), "wb");
    if (!f) cannot_write(run, path.data(), errno);
    errno = 0;
  }
  void put(const char *text) { std::fputs(text, f.f()); }
  void put(int value) { std::fprintf(f.f(), "%d", value); }
  void blank(std::size_t k) {
    if (k) std::fputc(' ', f.f());
  }
  void end_line() { std::fputc('\n', f.f()); }
  // The texts [first, first + n) joined by blanks, then a line break.
  void line(const std::vector<Text> &texts, std::size_t first, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      blank(k);
      put(texts[first + k].data());
    }
    end_line();
  }
  void finish() {
    if (std::ferror(f.f()) || std::fflush(f.f()) != 0) cannot_write(run, path.data(), errno ? errno : EIO);
    if (f.close() != 0) cannot_write(run, path.data(), errno ? errno : EIO);
  }
};

}  // namespace

void write_text_file(const Run &run, const char *path, const char *text) {
  File f(path, "wb");
  if (!f) cannot_write(run, path, errno);
  const std::size_t n = std::strlen(text);
  errno = 0;
  if (std::fwrite(text, 1, n, f.f()) != n || std::fflush(f.f()) != 0) cannot_write(run, path, errno ? errno : EIO);
  if (f.close() != 0) cannot_write(run, path, errno ? errno : EIO);
}

void write_table_study(const Run &run, const TableStudy &s, const char *folder) {
  if (::mkdir(folder, 0777) != 0 && errno != EEXIST) cannot_write(run, folder, errno);
  {
    // Time points: the image counts on one line, then each subject's times on a line.
    OutFile out(run, folder, "time_points.txt");
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      out.blank(i);
      out.put(s.counts[i]);
    }
    out.end_line();
    std::size_t image = 0;
    for (int count : s.counts) {
      out.line(s.times, image, static_cast<std::size_t>(count));
      image += static_cast<std::size_t>(count);
    }
    out.finish();
  }
  const std::size_t p = static_cast<std::size_t>(s.NoCovariate), total = s.times.size();
  {
    // Design: one line of NoCovariate values per image.
    OutFile out(run, folder, "design.txt");
    for (std::size_t i = 0; i < total; ++i) out.line(s.design, i * p, p);
    out.finish();
  }
  {
    // Image list: one path per line, image by image, components within.
    OutFile out(run, folder, "images.txt");
    for (const Text &path : s.images) {
      out.put(path.data());
      out.end_line();
    }
    out.finish();
  }
  {
    // Constraints: the rows of L, the right-hand sides (0), the listed column of each row.
    OutFile out(run, folder, "constraints.txt");
    const std::size_t param = p * static_cast<std::size_t>(s.DimSPD), rows = s.listed_columns.size();
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t m = 0; m < param; ++m) {
        out.blank(m);
        out.put(s.constraint_rows[r * param + m]);
      }
      out.end_line();
    }
    for (std::size_t r = 0; r < rows; ++r) {
      out.blank(r);
      out.put(0);
    }
    out.end_line();
    for (std::size_t r = 0; r < rows; ++r) {
      out.blank(r);
      out.put(s.listed_columns[r]);
    }
    out.end_line();
    out.finish();
  }
  {
    OutFile out(run, folder, "design_columns.txt");
    for (const Text &name : s.column_names) {
      out.put(name.data());
      out.end_line();
    }
    out.finish();
  }
}

void append_shell_word(Text &line, const char *word) {
  if (!line.empty() && line.back() == '\0') line.pop_back();
  bool plain = *word != '\0';
  for (const char *c = word; *c && plain; ++c)
    plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
            std::strchr("_@%+=:,./-", *c) != nullptr;
  if (!line.empty()) line.push_back(' ');
  if (plain) {
    line.insert(line.end(), word, word + std::strlen(word));
  } else {
    line.push_back('\'');
    for (const char *c = word; *c; ++c) {
      if (*c == '\'') {
        const char *esc = "'\\''";
        line.insert(line.end(), esc, esc + 4);
      } else {
        line.push_back(*c);
      }
    }
    line.push_back('\'');
  }
  line.push_back('\0');
}

}  // namespace torva
