// Reading a study table: RFC 4180 fields, tab or comma told from the header line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "input/input.h"
#include "table/table.h"

namespace torva {

namespace {

// Loads a delimited text table into a Table: column names, cells row by row and the line on which
// each row starts. read_table checks the path, reads the whole file into memory, resolves the
// table's folder and hands the bytes to parse_table, which takes the separator from the header
// line and then splits the data record by record. Malformed input ends in refuse_input with the
// place of the fault. Texts carry their closing '\0' inside the buffer, so an empty one still
// holds one character.
void assign(Text &t, const char *s, std::size_t n) {
  t.assign(s, s + n);
  t.push_back('\0');
}

bool blank(char c) { return c == ' ' || c == '\r'; }

// The separator of the table: a tab outside quotes on the header line, else a comma.
char header_separator(const char *p, const char *end) {
  bool quoted = false, comma = false;
  for (; p < end; ++p) {
    if (*p == '"') quoted = !quoted;
    if (quoted) continue;
    if (*p == '\n') break;
    // A tab wins even when a comma came before it, so a header with both is split at the tabs.
    if (*p == '\t') return '\t';
    if (*p == ',') comma = true;
  }
  return comma ? ',' : '\t';
}

}  // namespace

void parse_table(const Run &run, const char *name, const char *folder, const char *data, std::size_t size,
                 Table &table) {
  table = Table();
  assign(table.name, name, std::strlen(name));
  assign(table.folder, folder, std::strlen(folder));
  const char *p = data, *const end = data + size;
  if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  const char sep = header_separator(p, end);

  long line = 1;
  std::vector<Text> record;
  bool header_done = false;
  while (p < end) {
    // One record: fields up to an unquoted line break or the end of the data.
    const long first_line = line;
    record.clear();
    bool any_quoted = false;
    for (;;) {
      Text field;
      while (p < end && *p == ' ') ++p;
      if (p < end && *p == '"') {
        any_quoted = true;
        const long opened = line;
        ++p;
        for (;;) {
          if (p >= end)
            refuse_input(run, "Table %s, line %ld, column %zu: a quoted field is not closed.", name, opened,
                         record.size() + 1);
          if (*p == '"') {
            if (p + 1 < end && p[1] == '"') {
              field.push_back('"');
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          if (*p == '\n') ++line;
          field.push_back(*p++);
        }
        while (p < end && blank(*p)) ++p;
        if (p < end && *p != sep && *p != '\n')
          refuse_input(run, "Table %s, line %ld, column %zu: text after the closing quote of a field.", name, line,
                       record.size() + 1);
        field.push_back('\0');
      } else {
        const char *start = p;
        while (p < end && *p != sep && *p != '\n') ++p;
        const char *stop = p;
        while (stop > start && blank(stop[-1])) --stop;
        assign(field, start, static_cast<std::size_t>(stop - start));
      }
      record.push_back(static_cast<Text &&>(field));
      if (p < end && *p == sep) {
        ++p;
        continue;
      }
      break;
    }
    if (p < end && *p == '\n') {
      ++p;
      ++line;
    }
    // A blank line holds no record.
    if (record.size() == 1 && !any_quoted && record[0][0] == '\0') continue;

    if (!header_done) {
      header_done = true;
      table.header_line = first_line;
      for (std::size_t c = 0; c < record.size(); ++c) {
        if (record[c][0] == '\0')
          refuse_input(run, "Table %s, line %ld, column %zu: the header has an empty column name.", name, first_line,
                       c + 1);
        for (std::size_t e = 0; e < c; ++e)
          if (std::strcmp(record[e].data(), record[c].data()) == 0)
            refuse_input(run, "Table %s, line %ld, column %zu: the column name \"%s\" is used twice (also column %zu).",
                         name, first_line, c + 1, record[c].data(), e + 1);
      }
      table.columns = record;
      continue;
    }
    if (record.size() != table.columns.size())
      refuse_input(run, "Table %s, line %ld: the row has %zu fields; the header (line %ld) has %zu.", name, first_line,
                   record.size(), table.header_line, table.columns.size());
    table.lines.push_back(first_line);
    for (Text &cell : record) table.cells.push_back(static_cast<Text &&>(cell));
  }
  if (!header_done) refuse_input(run, "Table %s is empty: a header line and one row per image are needed.", name);
  if (table.rows() == 0)
    refuse_input(run, "Table %s, line %ld: the header is followed by no row; one row per image is needed.", name,
                 table.header_line);
}

void read_table(const Run &run, const char *path, Table &table) {
  struct stat st;
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    refuse_input(run, "Table %s is a directory; a regular text file is needed.", path);
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    refuse_input(run, "Table %s is not a regular file; a regular text file is needed.", path);
  std::vector<char> bytes;
  {
    File f(path, "rb");
    if (!f) refuse_input(run, "Cannot open the table %s: %s.", path, std::strerror(errno));
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.f())) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    if (std::ferror(f.f())) refuse_input(run, "Cannot read the table %s: %s.", path, std::strerror(errno));
  }
  // Relative image paths are taken from the table's folder, made absolute so that the
  // image list names the same files from any working folder.
  Text dir;
  const char *slash = std::strrchr(path, '/');
  if (!slash)
    assign(dir, ".", 1);
  else if (slash == path)
    assign(dir, "/", 1);
  else
    assign(dir, path, static_cast<std::size_t>(slash - path));
  char *real = ::realpath(dir.data(), nullptr);
  if (!real) refuse_input(run, "Cannot resolve the folder of the table %s: %s.", path, std::strerror(errno));
  Text folder;
  assign(folder, real, std::strlen(real));
  std::free(real);
  parse_table(run, path, folder.data(), bytes.data(), bytes.size(), table);
}

}  // namespace torva
