// From a table, a model and a test to the fourteen-argument study: subjects and their images,
// the coded design, the constraint rows and the checks the analysis needs.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "input/input.h"
#include "numeric/numeric.h"
#include "table/table.h"
#include "volumeio/volumeio.h"

namespace torva {

namespace {

// Upper limit on NoCovariate * DimSPD, the length of one constraint row. With 6 response
// components, 16 design columns give 96 coefficients and pass, while 17 give 102 and are refused.
constexpr int MaxCoefficients = 100;

// The terminating zero is stored as an element of the Text, so its size is one more than the
// string's length. Code that needs the length takes strlen of data(). s must not point into t,
// because t is overwritten.
void assign(Text &t, const char *s, std::size_t n) {
  t.assign(s, s + n);
  t.push_back('\0');
}

void assign(Text &t, const char *s) { assign(t, s, std::strlen(s)); }

bool same(const Text &a, const char *b) { return std::strcmp(a.data(), b) == 0; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// s[0..n) without surrounding blanks, as a Text.
Text trimmed(const char *s, std::size_t n) {
  while (n > 0 && is_space(*s)) ++s, --n;
  while (n > 0 && is_space(s[n - 1])) --n;
  Text t;
  assign(t, s, n);
  return t;
}

// Pieces of text between separators (each trimmed).
std::vector<Text> split(const char *s, char sep) {
  std::vector<Text> parts;
  const char *start = s;
  // The terminator closes the last piece too, so there is at least one piece, and empty pieces are
  // kept: "a++b" gives "a", "" and "b", and an empty string gives one empty piece. Callers rely on
  // this to refuse an empty term instead of skipping it.
  for (const char *p = s;; ++p) {
    if (*p == sep || *p == '\0') {
      parts.push_back(trimmed(start, static_cast<std::size_t>(p - start)));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return parts;
}

// A decimal number: optional sign, digits with an optional point (at least one digit), an
// optional exponent. Hexadecimal, "nan" and "inf" are not decimal numbers.
bool decimal_syntax(const char *s) {
  // ".5", "5." and "-1e3" pass. "." fails for want of a digit and "1e" for want of an exponent
  // digit. The text must end right after the number, so a trailing unit or blank fails as well.
  const char *p = s;
  if (*p == '+' || *p == '-') ++p;
  bool digits = false;
  while (*p >= '0' && *p <= '9') ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, digits = true;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == '\0';
}

// Whether text names a value that is a number but cannot be used ("nan", "inf", 1e39).
enum class Cell { Number, NotNumber, NotFinite };

// strtod accepts more than a table may hold, so its result is sorted further. "0x10" reads as a
// finite 16 but is not decimal, hence NotNumber; "nan" and "inf" are NotFinite; "1e39" fits a
// double but not a float, hence NotFinite too. value is written for Number alone and is left as it
// was otherwise.
Cell read_number(const char *text, double *value) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return Cell::NotNumber;
  if (!decimal_syntax(text)) return std::isfinite(v) ? Cell::NotNumber : Cell::NotFinite;
  // The analysis holds every value in single precision.
  if (!std::isfinite(v) || !std::isfinite(static_cast<float>(v))) return Cell::NotFinite;
  *value = v;
  return Cell::Number;
}

// The shortest text that reads back as v.
Text number_text(double v) {
  char buffer[64];
  // to_chars writes no terminating zero, so the length comes from r.ptr. The shortest form of a
  // double needs far fewer than 64 characters, so the error code is not examined. The product 0.1
  // * 3 comes out as 0.30000000000000004, which reads back to the same double.
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
  Text t;
  assign(t, buffer, static_cast<std::size_t>(r.ptr - buffer));
  return t;
}

// A used column: numeric (values) or a factor (sorted levels, the reference first).
struct Column {
  int index = -1;
  bool factor = false;
  std::vector<double> values;   // numeric: per row
  std::vector<Text> levels;     // factor: distinct cells, reference first, the rest in byte order
  std::vector<int> level_of;    // factor: per row, index into levels
};

// A model term: the product of columns (indices into the used columns), and its design
// columns' first position and count.
struct Term {
  // Indices into Builder::used, not table columns. A column may appear twice: "age:age" holds the
  // same index twice and its value is the square of age.
  std::vector<int> pieces;
  Text text;
  int first = 0, count = 0;
};

// Working state of one build_table_study call. It refers to the run and the table without owning
// them, so both must outlive it. Columns are handed out as indices into used, because used grows
// while the model is read and a reference into it could dangle.
struct Builder {
  const Run &run;
  const Table &table;
  const char *name;
  std::vector<Column> used;

  Builder(const Run &r, const Table &t) : run(r), table(t), name(t.name.data()) {}

  // An exact, case-sensitive match on the header name. The 0-based column is returned, or -1 when
  // there is none; callers must test for -1 before using it as an index.
  int find_column(const char *col) const {
    for (std::size_t c = 0; c < table.columns.size(); ++c)
      if (same(table.columns[c], col)) return static_cast<int>(c);
    return -1;
  }

  const char *column_name(int c) const { return table.columns[static_cast<std::size_t>(c)].data(); }

  [[noreturn]] void refuse_cell(std::size_t row, int c, const char *what) const {
    refuse_input(run, "Table %s, line %ld, column %d (%s): %s", name, table.lines[row], c + 1, column_name(c), what);
  }

  // The used column of table column c, classified on first use.
  int use(int c, const char *const *references, std::size_t nref) {
    // A column is classified once, so a factor that stands alone and also in an interaction has
    // the same levels and the same reference in both.
    for (std::size_t u = 0; u < used.size(); ++u)
      if (used[u].index == c) return static_cast<int>(u);
    Column col;
    col.index = c;
    const std::size_t n = table.rows();
    col.values.resize(n);
    // A column is a factor when any cell is not a number; in a numeric column every
    // value must be finite in single precision.
    std::size_t not_finite = n;
    for (std::size_t r = 0; r < n; ++r) {
      const char *cell = table.cell(r, static_cast<std::size_t>(c));
      if (!*cell) refuse_cell(r, c, "the cell is empty; every row needs a value in a column of the model.");
      const Cell kind = read_number(cell, &col.values[r]);
      // The refusal waits until the whole column has been read, since a later word turns the
      // column into a factor and "nan" is then an ordinary level. The cells 12, nan, high make a
      // factor of three levels; 12, nan, 14 are refused at the line of nan. Only the first such
      // row is kept for the message.
      if (kind == Cell::NotFinite && not_finite == n) not_finite = r;
      if (kind == Cell::NotNumber) col.factor = true;
    }
    if (!col.factor && not_finite < n) {
      Text why;
      refuse_cell(not_finite, c,
                  text_printf(why, "\"%s\" is not a finite single-precision number.",
                              table.cell(not_finite, static_cast<std::size_t>(c))));
    }
    if (col.factor) {
      col.values.clear();
      // Pointers to the cells' text in the table, which stays unchanged during the build, so
      // sorting moves no strings.
      std::vector<const char *> sorted;
      for (std::size_t r = 0; r < n; ++r) {
        const char *cell = table.cell(r, static_cast<std::size_t>(c));
        if (!*cell) refuse_cell(r, c, "the cell is empty; every row needs a value in a column of the model.");
        sorted.push_back(cell);
      }
      // Levels are compared as bytes, not as numbers or by locale: "10" sorts before "9", and "1"
      // and "1.0" are two levels. The same order on every machine keeps the default reference
      // level the same.
      std::sort(sorted.begin(), sorted.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
      for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i == 0 || std::strcmp(sorted[i - 1], sorted[i]) != 0) {
          Text level;
          assign(level, sorted[i]);
          col.levels.push_back(level);
        }
      if (col.levels.size() < 2)
        refuse_input(run, "Table %s, column %d (%s): every row (lines %ld to %ld) holds the same level \"%s\"; a factor "
                     "needs at least two levels.",
                     name, c + 1, column_name(c), table.lines.front(), table.lines.back(), col.levels[0].data());
      // The reference level: the request's, else the first in byte order.
      for (std::size_t k = 0; k < nref; ++k) {
        // The first '=' divides column from level, so a level may itself contain one: "group=a=b"
        // asks for the level "a=b" of group.
        const char *eq = std::strchr(references[k], '=');
        if (!eq) continue;  // refused once the model is read
        const Text ref_col = trimmed(references[k], static_cast<std::size_t>(eq - references[k]));
        if (!same(ref_col, column_name(c))) continue;
        const Text level = trimmed(eq + 1, std::strlen(eq + 1));
        // The number of levels stands for "not found" until a match replaces it.
        std::size_t at = col.levels.size();
        for (std::size_t l = 0; l < col.levels.size(); ++l)
          if (same(col.levels[l], level.data())) at = l;
        if (at == col.levels.size()) {
          Text all;
          for (std::size_t l = 0; l < col.levels.size(); ++l)
            text_appendf(all, "%s\"%s\"", l ? ", " : "", col.levels[l].data());
          refuse_input(run, "Table %s, column %d (%s): --reference %s: the column has no level \"%s\" (its levels: %s).",
                       name, c + 1, column_name(c), references[k], level.data(), all.data());
        }
        // Brings the wanted level to the front and moves those before it back by one, so the
        // others keep their order. With levels a, b, c and at = 2 the result is c, a, b. This must
        // come before level_of is filled, whose numbers are positions in the final order; 0 is
        // then the reference.
        std::rotate(col.levels.begin(), col.levels.begin() + static_cast<long>(at),
                    col.levels.begin() + static_cast<long>(at) + 1);
      }
      col.level_of.resize(n);
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t l = 0; l < col.levels.size(); ++l)
          if (same(col.levels[l], table.cell(r, static_cast<std::size_t>(c)))) col.level_of[r] = static_cast<int>(l);
    }
    used.push_back(col);
    return static_cast<int>(used.size() - 1);
  }
};

// The names of design columns a..b for a refusal: "a", "a and b", "a, b and c".
void name_list(Text &out, const std::vector<Text> &names, const std::vector<int> &which) {
  out.clear();
  for (std::size_t i = 0; i < which.size(); ++i)
    text_appendf(out, "%s%s", i == 0 ? "" : (i + 1 == which.size() ? " and " : ", "),
                 names[static_cast<std::size_t>(which[i])].data());
  // clear() has removed the terminating zero as well, so an empty list still needs an empty,
  // terminated text for the caller's %s.
  if (out.empty()) text_printf(out, "%s", "");
}

// ", line H, column C (name)" or ", line H, columns C1 (a) and C2 (b)" for table columns
// (0-based, sorted) of the header line H; empty for none.
void table_columns(Text &out, const Table &table, const std::vector<int> &columns) {
  text_printf(out, "%s", "");
  if (columns.empty()) return;
  text_printf(out, ", line %ld, column%s ", table.header_line, columns.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < columns.size(); ++i)
    text_appendf(out, "%s%d (%s)", i == 0 ? "" : (i + 1 == columns.size() ? " and " : ", "), columns[i] + 1,
                 table.columns[static_cast<std::size_t>(columns[i])].data());
}

// Refuses linearly dependent design columns. Modified Gram-Schmidt in double over the
// columns in design order, each orthogonalised twice against the accepted ones; a column
// whose remainder is at most 1e-9 of its own length depends on earlier ones. The columns
// named are that one and the earlier columns its least-squares combination uses (weight
// times length above 1e-7 of its length). A rank check, not part of the analysis numerics.
void check_collinear(const Run &run, const Table &table, const TableStudy &s,
                     const std::vector<std::vector<int>> &sources) {
  const char *name = table.name.data();
  const std::size_t n = s.image_lines.size(), p = static_cast<std::size_t>(s.NoCovariate);
  // q and basis grow together, one entry per accepted column, and keep the relation q[k] = sum
  // over m of basis[k][m] * x_m, where x_m is design column m. That relation lets a dependence
  // found among the directions be expressed in the user's own columns.
  std::vector<std::vector<double>> q;      // accepted orthonormal directions
  std::vector<std::vector<double>> basis;  // q[k] as a combination of the original columns
  std::vector<double> length(p);
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> v(n), coef(p, 0.0);
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = s.design_values[i * p + j];
      norm += v[i] * v[i];
    }
    norm = std::sqrt(norm);
    length[j] = norm;
    std::vector<double> along(q.size(), 0.0);
    // One pass leaves rounding errors when v is nearly in the span of q, and the second removes
    // them. along adds up the projections of both passes, so x_j = sum of along[k] * q[k] + v
    // still holds afterwards.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t k = 0; k < q.size(); ++k) {
        double d = 0.0;
        for (std::size_t i = 0; i < n; ++i) d += q[k][i] * v[i];
        for (std::size_t i = 0; i < n; ++i) v[i] -= d * q[k][i];
        along[k] += d;
      }
    double rest = 0.0;
    for (std::size_t i = 0; i < n; ++i) rest += v[i] * v[i];
    rest = std::sqrt(rest);
    // This test has to come before the next one: a zero column has rest = norm = 0, would satisfy
    // rest <= 1e-9 * norm and would be called collinear. Such a column arises, for instance, from
    // an interaction of two levels that no row combines.
    if (norm == 0.0) {
      Text where;
      table_columns(where, table, sources[j]);
      refuse_input(run, "Table %s%s: the design column %s is 0 in every row; it cannot be estimated.", name, where.data(),
                   s.column_names[j].data());
    }
    if (rest <= 1e-9 * norm) {
      // Turns the projections into weights on the original columns. For intercept, age and
      // age_months = 12 * age, the weight of age is 12 and 12 * length(age) equals norm, so age is
      // named; the intercept's weight cancels to about 0 and it is left out. Multiplying by the
      // length makes the threshold independent of each column's units.
      for (std::size_t k = 0; k < q.size(); ++k)
        for (std::size_t m = 0; m < p; ++m) coef[m] += along[k] * basis[k][m];
      std::vector<int> involved;
      for (std::size_t m = 0; m < j; ++m)
        if (std::fabs(coef[m]) * length[m] > 1e-7 * norm) involved.push_back(static_cast<int>(m));
      involved.push_back(static_cast<int>(j));
      Text names, where;
      name_list(names, s.column_names, involved);
      std::vector<int> columns;
      // An interaction contributes each of its table columns and the intercept none. Repeats are
      // dropped and the rest sorted, the order table_columns expects.
      for (int m : involved)
        for (int c : sources[static_cast<std::size_t>(m)])
          if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
      std::sort(columns.begin(), columns.end());
      table_columns(where, table, columns);
      refuse_input(run, "Table %s%s: %s %s collinear: the design columns are linearly dependent, so their effects cannot "
                   "be told apart; leave one out of the model.",
                   name, where.data(), names.data(), involved.size() == 1 ? "is" : "are");
    }
    // The new direction and its combination of the original columns:
    // q = (x_j - sum_k along_k q_k) / rest.
    std::vector<double> comb(p, 0.0);
    comb[j] = 1.0;
    for (std::size_t k = 0; k < q.size(); ++k)
      for (std::size_t m = 0; m < p; ++m) comb[m] -= along[k] * basis[k][m];
    // rest is above 1e-9 * norm here and norm is not 0, so the division is defined. The
    // combination is divided by the same rest, which keeps basis in step with q.
    for (std::size_t i = 0; i < n; ++i) v[i] /= rest;
    for (std::size_t m = 0; m < p; ++m) comb[m] /= rest;
    q.push_back(v);
    basis.push_back(comb);
  }
}

}  // namespace

// Works in stages that depend on each other: reserved columns, subjects and times, model and
// reference levels, design column names, row order, images, design values, test, constraint rows,
// size limits and finally the rank check. s is reset first, so nothing of an earlier study
// remains, and is filled as the stages go; after a refusal it holds only part of a study. No file
// is written here, though the existence of the image files is looked up.
void build_table_study(const Run &run, const Table &table, const TableRequest &request, TableStudy &s) {
  s = TableStudy();
  Builder b(run, table);
  const char *name = table.name.data();
  const std::size_t nrow = table.rows();
  Text why;

  // Reserved columns.
  const long head = table.header_line;
  const int subject_col = b.find_column("subject"), time_col = b.find_column("time");
  if (subject_col < 0)
    refuse_input(run, "Table %s, line %ld: the header has no column \"subject\" (needed: subject, time, and image or "
                 "image1..imageD).",
                 name, head);
  if (time_col < 0)
    refuse_input(run, "Table %s, line %ld: the header has no column \"time\" (needed: subject, time, and image or "
                 "image1..imageD).",
                 name, head);
  std::vector<int> image_cols;
  const int single_image = b.find_column("image");
  // Counting stops at the first number missing from the header. With image1, image2 and image4
  // there are two components, and image4 is an ordinary column that the model may name. Without
  // image1 no numbered column counts.
  for (int d = 1;; ++d) {
    Text col;
    text_printf(col, "image%d", d);
    const int c = b.find_column(col.data());
    if (c < 0) break;
    image_cols.push_back(c);
  }
  if (single_image >= 0 && !image_cols.empty())
    refuse_input(run, "Table %s, line %ld, column %d (image): the header has both \"image\" and \"image1\"; name the "
                 "single component \"image\" or every component image1..imageD.",
                 name, head, single_image + 1);
  if (single_image >= 0) image_cols.push_back(single_image);
  if (image_cols.empty())
    refuse_input(run, "Table %s, line %ld: the header has no column \"image\" (or image1..imageD for several response "
                 "components).",
                 name, head);
  s.DimSPD = static_cast<int>(image_cols.size());
  // The time column is deliberately not covered: it orders a subject's images and may also be a
  // covariate, as it is in the default model "1 + time".
  const auto reserved = [&](int c) {
    if (c == subject_col) return true;
    for (int ic : image_cols)
      if (c == ic) return true;
    return false;
  };

  // Every row's subject and time.
  std::vector<double> time(nrow);
  for (std::size_t r = 0; r < nrow; ++r) {
    if (!*table.cell(r, static_cast<std::size_t>(subject_col))) b.refuse_cell(r, subject_col, "the subject is missing.");
    const char *t = table.cell(r, static_cast<std::size_t>(time_col));
    // Unlike a covariate, a time cannot fall back to being a factor, so anything but a usable
    // number is refused. It also means no NaN reaches the sort by time below, whose comparison
    // needs a consistent order.
    if (read_number(t, &time[r]) != Cell::Number)
      b.refuse_cell(r, time_col, text_printf(why, "\"%s\" is not a finite number.", t));
  }

  // The model: terms joined by '+'; "1" keeps the intercept, "0" or "-1" drops it.
  const char *model = request.model && *request.model ? request.model : "1 + time";
  bool intercept = true;
  std::vector<Term> terms;
  for (Text &item : split(model, '+')) {
    Text t = item;
    // "a - 1" (the intercept dropped after a term).
    const std::size_t len = std::strlen(t.data());
    if (len >= 2 && t[len - 1] == '1') {
      // Looks back over blanks from the final 1 for a minus sign. "time - 1" drops the intercept
      // and leaves the term "time"; "- 1" alone leaves nothing and the loop moves on. Once
      // dropped, the intercept stays dropped, since a later "1" does not set it again.
      std::size_t k = len - 1;
      while (k > 0 && is_space(t[k - 1])) --k;
      if (k > 0 && t[k - 1] == '-') {
        intercept = false;
        t = trimmed(t.data(), k - 1);
        if (!t[0]) continue;
      }
    }
    if (same(t, "1")) continue;
    if (same(t, "0") || same(t, "-1")) {
      intercept = false;
      continue;
    }
    if (!t[0]) refuse_input(run, "Table %s: --model \"%s\" has an empty term.", name, model);
    Term term;
    assign(term.text, t.data());
    // An empty piece, as in "age:", matches no header name, because parse_table refuses empty
    // column names, and so ends in the refusal below.
    for (Text &piece : split(t.data(), ':')) {
      const int c = b.find_column(piece.data());
      if (c < 0)
        refuse_input(run, "Table %s, line %ld: --model names the column \"%s\", which the header does not have.", name,
                     head, piece.data());
      if (reserved(c))
        refuse_input(run, "Table %s, line %ld, column %d (%s): --model names a column that holds %s, not a covariate.",
                     name, head, c + 1, piece.data(), c == subject_col ? "the subjects" : "image paths");
      term.pieces.push_back(b.use(c, request.references.data(), request.references.size()));
    }
    for (const Term &other : terms) {
      // Terms are compared as sorted copies, so "age:group" and "group:age" count as the same term
      // while "age:age" differs from "age". The original order is kept in the term, because it
      // determines the design column names.
      std::vector<int> x = other.pieces, y = term.pieces;
      std::sort(x.begin(), x.end());
      std::sort(y.begin(), y.end());
      if (x == y) refuse_input(run, "Table %s: --model names the term %s twice.", name, term.text.data());
    }
    terms.push_back(term);
  }
  // A --reference for a column the model does not code.
  for (const char *ref : request.references) {
    // These checks wait until all terms are read, since only then is it known which columns are
    // factors. Builder::use passes over an entry without '=' and sees only entries for columns of
    // the model, so the remaining mistakes are caught here.
    const char *eq = std::strchr(ref, '=');
    const Text col = trimmed(ref, eq ? static_cast<std::size_t>(eq - ref) : std::strlen(ref));
    const int c = b.find_column(col.data());
    if (!eq) refuse_input(run, "Table %s: --reference %s: give the reference level as COLUMN=LEVEL.", name, ref);
    if (c < 0)
      refuse_input(run, "Table %s, line %ld: --reference %s names no column of the table.", name, head, ref);
    bool factor = false;
    for (const Column &u : b.used) factor = factor || (u.index == c && u.factor);
    if (!factor)
      refuse_input(run, "Table %s, line %ld, column %d (%s): --reference %s: the column is not a factor of the model.",
                   name, head, c + 1, col.data(), ref);
  }

  // Design column names in model order, the intercept first.
  std::vector<std::vector<int>> sources;  // the table columns of each design column
  // The intercept must be design column 0: the test further down marks tested[0] for it, and the
  // design rows put its 1 first. Its empty entry in sources keeps sources aligned with
  // column_names.
  if (intercept) {
    Text t;
    assign(t, "intercept");
    s.column_names.push_back(t);
    sources.emplace_back();
  }
  for (Term &term : terms) {
    term.first = static_cast<int>(s.column_names.size());
    // Every combination of the pieces' columns (a numeric piece has one, a factor one per
    // non-reference level), the last piece varying fastest.
    std::vector<int> at(term.pieces.size(), 0);
    // Counts like an odometer, at[k] being the non-reference level of piece k, hence the + 1 when
    // the level is looked up. Levels a, b, c of one factor and A, B, C of another, with a and A as
    // references, give b:B, b:C, c:B, c:C and count = 4. When the first piece wraps too, k reaches
    // 0 and the loop ends.
    for (;;) {
      Text col;
      for (std::size_t k = 0; k < term.pieces.size(); ++k) {
        const Column &u = b.used[static_cast<std::size_t>(term.pieces[k])];
        text_appendf(col, "%s%s", k ? ":" : "", b.column_name(u.index));
        if (u.factor) text_appendf(col, "[%s]", u.levels[static_cast<std::size_t>(at[k]) + 1].data());
      }
      s.column_names.push_back(col);
      sources.emplace_back();
      for (int u : term.pieces) sources.back().push_back(b.used[static_cast<std::size_t>(u)].index);
      ++term.count;
      std::size_t k = term.pieces.size();
      while (k > 0) {
        const Column &u = b.used[static_cast<std::size_t>(term.pieces[k - 1])];
        const int options = u.factor ? static_cast<int>(u.levels.size()) - 1 : 1;
        if (++at[k - 1] < options) break;
        at[k - 1] = 0;
        --k;
      }
      if (k == 0) break;
    }
  }
  s.NoCovariate = static_cast<int>(s.column_names.size());
  if (s.NoCovariate == 0) refuse_input(run, "Table %s: --model \"%s\" has no term and no intercept.", name, model);

  // Subjects in the order of their first row; a subject's rows by time.
  std::vector<int> subject_of(nrow);
  {
    std::vector<std::size_t> by_name(nrow);
    for (std::size_t r = 0; r < nrow; ++r) by_name[r] = r;
    // Stability matters: rows with the same subject stay in table order, so the first of each
    // group is that subject's first row.
    std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t x, std::size_t y) {
      return std::strcmp(table.cell(x, static_cast<std::size_t>(subject_col)),
                         table.cell(y, static_cast<std::size_t>(subject_col))) < 0;
    });
    // Each group of equal names takes the number of its first row's position.
    std::vector<std::size_t> first_row(nrow);
    // For the subjects s2, s1, s2 in rows 0, 1, 2, by_name is 1, 0, 2 and first_row becomes 0, 1,
    // 0. The next loop then numbers s2 as 0 and s1 as 1. As first_row[r] <= r, the number of a
    // subject is set before a later row asks for it.
    for (std::size_t i = 0; i < nrow; ++i) {
      const bool fresh = i == 0 || std::strcmp(table.cell(by_name[i - 1], static_cast<std::size_t>(subject_col)),
                                               table.cell(by_name[i], static_cast<std::size_t>(subject_col))) != 0;
      first_row[by_name[i]] = fresh ? by_name[i] : first_row[by_name[i - 1]];
    }
    std::vector<int> number(nrow, -1);
    for (std::size_t r = 0; r < nrow; ++r) {
      if (first_row[r] == r) {
        number[r] = static_cast<int>(s.subjects.size());
        Text subject;
        assign(subject, table.cell(r, static_cast<std::size_t>(subject_col)));
        s.subjects.push_back(subject);
      }
      subject_of[r] = number[first_row[r]];
    }
  }
  s.NoSubject = static_cast<int>(s.subjects.size());
  // order[i] is the table row of image i. Times, image lines, image paths and design rows are all
  // filled through it, which is what keeps these lists aligned with each other and with counts.
  std::vector<std::size_t> order(nrow);
  for (std::size_t r = 0; r < nrow; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (subject_of[x] != subject_of[y]) return subject_of[x] < subject_of[y];
    return time[x] < time[y];
  });
  s.counts.assign(static_cast<std::size_t>(s.NoSubject), 0);
  for (std::size_t i = 0; i < nrow; ++i) {
    const std::size_t r = order[i];
    // After the sort, two images of one subject at the same time are neighbours, so comparing with
    // the previous row is enough. Times are compared as numbers: "1" and "1.0" collide.
    if (i > 0 && subject_of[order[i - 1]] == subject_of[r] && time[order[i - 1]] == time[r])
      b.refuse_cell(r, time_col,
                    text_printf(why, "subject %s has two images at time %s (lines %ld and %ld).",
                                table.cell(r, static_cast<std::size_t>(subject_col)),
                                table.cell(r, static_cast<std::size_t>(time_col)),
                                std::min(table.lines[order[i - 1]], table.lines[r]),
                                std::max(table.lines[order[i - 1]], table.lines[r])));
    ++s.counts[static_cast<std::size_t>(subject_of[r])];
  }
  int largest = 0;
  for (int c : s.counts) largest = std::max(largest, c);
  // Time points are counted from 0, so a subject with at most 4 images gives 3.
  s.MaxTimePoint = largest - 1;

  // Images: each component's path, relative ones taken from the table's folder.
  for (std::size_t i = 0; i < nrow; ++i) {
    const std::size_t r = order[i];
    Text t;
    assign(t, table.cell(r, static_cast<std::size_t>(time_col)));
    s.times.push_back(t);
    s.image_lines.push_back(table.lines[r]);
    for (int c : image_cols) {
      const char *cell = table.cell(r, static_cast<std::size_t>(c));
      if (!*cell) b.refuse_cell(r, c, "the image path is missing.");
      // A quoted field may contain a line break, so the parser lets one through and it has to be
      // stopped here.
      if (std::strchr(cell, '\n')) b.refuse_cell(r, c, "an image path cannot hold a line break.");
      Text path;
      if (cell[0] == '/')
        assign(path, cell);
      else
        text_printf(path, "%s%s%s", table.folder.data(), std::strcmp(table.folder.data(), "/") == 0 ? "" : "/",
                    cell);
      std::size_t path_end = 0;
      long long selector = -1;
      split_volume_selector(path.data(), path_end, selector);
      Text file;
      // Only the part before path_end is looked up on disk, while the entry kept in images is the
      // whole path with its selector. stat follows symbolic links, so a link whose target is gone
      // counts as missing.
      assign(file, path.data(), path_end);
      struct stat st;
      if (::stat(file.data(), &st) != 0)
        b.refuse_cell(r, c, text_printf(why, "the image file %s does not exist.", file.data()));
      s.images.push_back(path);
    }
  }

  // The design, image by image: each term's columns as the product of its pieces.
  const std::size_t p = static_cast<std::size_t>(s.NoCovariate);
  for (std::size_t i = 0; i < nrow; ++i) {
    const std::size_t r = order[i];
    if (intercept) {
      Text one;
      assign(one, "1");
      s.design.push_back(one);
      s.design_values.push_back(1.0);
    }
    for (const Term &term : terms) {
      // Must step through the combinations exactly as the naming loop above did, last piece
      // fastest, because value k is stored under the name at term.first + k. A change to one loop
      // needs the same change in the other.
      std::vector<int> at(term.pieces.size(), 0);
      for (int k = 0; k < term.count; ++k) {
        double value = 1.0;
        for (std::size_t m = 0; m < term.pieces.size(); ++m) {
          const Column &u = b.used[static_cast<std::size_t>(term.pieces[m])];
          // A row at the reference level has level_of 0, which equals no at[m] + 1, so all
          // indicators of that factor are 0. For age:group[patient] a patient aged 40 gets 40 * 1
          // = 40 and a control 40 * 0 = 0.
          value *= u.factor ? (u.level_of[r] == at[m] + 1 ? 1.0 : 0.0) : u.values[r];
        }
        // A plain numeric column keeps the table's text; other values their shortest text.
        const Column &single = b.used[static_cast<std::size_t>(term.pieces[0])];
        Text text;
        if (term.pieces.size() == 1 && !single.factor)
          assign(text, table.cell(r, static_cast<std::size_t>(single.index)));
        else
          text = number_text(value);
        // Each numeric piece fits a float, but their product need not: 1e30 * 1e30 = 1e60 is a
        // valid double beyond the single-precision range.
        if (!std::isfinite(static_cast<float>(value)))
          refuse_input(run, "Table %s, line %ld: the design column %s is %g, beyond the single-precision range.", name,
                       table.lines[r], s.column_names[static_cast<std::size_t>(term.first + k)].data(), value);
        s.design.push_back(text);
        s.design_values.push_back(value);
        std::size_t m = term.pieces.size();
        while (m > 0) {
          const Column &u = b.used[static_cast<std::size_t>(term.pieces[m - 1])];
          const int options = u.factor ? static_cast<int>(u.levels.size()) - 1 : 1;
          if (++at[m - 1] < options) break;
          at[m - 1] = 0;
          --m;
        }
      }
    }
  }

  // The test: terms of the model (in any order of their pieces) or design column names.
  if (!request.test || !*trimmed(request.test, std::strlen(request.test)).data())
    refuse_input(run, "Table %s: no --test was given; name the model terms whose coefficients are tested as 0.", name);
  std::vector<char> tested(p, 0);
  for (Text &item : split(request.test, ',')) {
    if (!item[0]) refuse_input(run, "Table %s: --test \"%s\" has an empty term.", name, request.test);
    if (same(item, "1") || same(item, "intercept")) {
      if (!intercept) refuse_input(run, "Table %s: --test names the intercept, which the model does not hold.", name);
      tested[0] = 1;
      continue;
    }
    bool found = false;
    // Full design column names are tried before terms. "group[patient]" tests that one indicator,
    // while "group" matches no column name when group is a factor and goes on to the term search,
    // which marks all its indicators. A column name must be spelt in the model's order; a term may
    // list its pieces in any order.
    for (std::size_t k = 0; k < p; ++k)
      if (same(s.column_names[k], item.data())) tested[k] = 1, found = true;
    if (found) continue;
    std::vector<int> cols;
    for (Text &piece : split(item.data(), ':')) {
      const int c = b.find_column(piece.data());
      if (c < 0)
        refuse_input(run, "Table %s, line %ld: --test names the column \"%s\", which the header does not have.", name,
                     head, piece.data());
      cols.push_back(c);
    }
    std::sort(cols.begin(), cols.end());
    for (const Term &term : terms) {
      std::vector<int> have;
      // pieces are positions in used, whereas cols holds table columns, so they are translated
      // before the comparison. Both lists are sorted, and a repeated column must be repeated in
      // both.
      for (int u : term.pieces) have.push_back(b.used[static_cast<std::size_t>(u)].index);
      std::sort(have.begin(), have.end());
      if (have != cols) continue;
      for (int k = 0; k < term.count; ++k) tested[static_cast<std::size_t>(term.first + k)] = 1;
      found = true;
    }
    if (!found) {
      Text where;
      table_columns(where, table, cols);
      refuse_input(run, "Table %s%s: --test names the term %s, which is not in the model \"%s\".", name, where.data(),
                   item.data(), model);
    }
  }
  if (request.component < 0 || request.component > s.DimSPD)
    refuse_input(run, "Table %s: --component %d, but the table has %d response component%s (image%s).", name,
                 request.component, s.DimSPD, s.DimSPD == 1 ? "" : "s", s.DimSPD == 1 ? "" : "1..imageD");

  // Constraint rows: per tested component, per tested column, a 1 at coefficient
  // (c - 1) * NoCovariate + k.
  const int param = s.NoCovariate * s.DimSPD;
  // Checked before the rows are built, which bounds the size of constraint_rows.
  if (param > MaxCoefficients)
    refuse_input(run, "Table %s: the model has %d design columns for %d response component%s, %d coefficients; at most "
                 "%d are supported.",
                 name, s.NoCovariate, s.DimSPD, s.DimSPD == 1 ? "" : "s", param, MaxCoefficients);
  for (int c = 1; c <= s.DimSPD; ++c) {
    if (request.component != 0 && c != request.component) continue;
    for (std::size_t k = 0; k < p; ++k) {
      if (!tested[k]) continue;
      // Coefficients are numbered from 1, component by component. With NoCovariate = 3, the second
      // design column (k = 1) of component 2 is coefficient 1 * 3 + 1 + 1 = 5, and its row has a
      // single 1 in fifth place.
      const int column = (c - 1) * s.NoCovariate + static_cast<int>(k) + 1;
      for (int m = 1; m <= param; ++m) s.constraint_rows.push_back(m == column ? 1 : 0);
      s.listed_columns.push_back(column);
    }
  }
  // At least 1 here: every item of the test has marked a column or been refused, and the requested
  // component lies within range.
  s.NoConstraint = static_cast<int>(s.listed_columns.size());

  // The limits of the analysis, in the table's terms.
  const long total = static_cast<long>(nrow);
  if (s.NoSubject < 2)
    refuse_input(run, "Table %s: every row (lines %ld to %ld) belongs to the one subject %s; the analysis needs at least "
                 "two subjects.",
                 name, table.lines.front(), table.lines.back(), s.subjects[0].data());
  if (total <= param)
    refuse_input(run, "Table %s: %ld images (rows) for %d coefficients (%d design columns x %d response component%s); "
                 "the analysis needs more images than coefficients.",
                 name, total, param, s.NoCovariate, s.DimSPD, s.DimSPD == 1 ? "" : "s");
  if (s.NoConstraint >= param)
    refuse_input(run, "Table %s: --test \"%s\" tests all %d coefficients; at most %d can be tested together.", name,
                 request.test, param, param - 1);
  if (s.NoSubject <= s.NoConstraint)
    refuse_input(run, "Table %s: %d subjects for %d constraint rows (--test \"%s\"); the analysis needs more subjects "
                 "than constraint rows.",
                 name, s.NoSubject, s.NoConstraint, request.test);

  // Comes last because it is the costliest check and because the limits above ensure more images
  // than design columns. A table that is simply too short is therefore reported as such and not as
  // collinear.
  check_collinear(run, table, s, sources);
}

// The format is probed even when the grid is given, so a missing mask is refused in both cases;
// the header is then left unread. The header's axes are reordered: nx = 91, ny = 109, nz = 90 give
// dims 109, 91, 90.
void table_mask_grid(const Run &run, const char *mask, const int *given, int dims[3]) {
  const VolumeFormat format = probe_volume(mask);
  if (format == VolumeFormat::Missing) refuse_input(run, "Cannot open the mask %s.", mask);
  if (given) {
    for (int k = 0; k < 3; ++k) dims[k] = given[k];
    return;
  }
  if (format == VolumeFormat::Raw)
    refuse_input(run, "The mask %s is a raw volume: give its grid with --dims VolDim1 VolDim2 VolDim3.", mask);
  NiftiHeader hdr;
  Text error;
  if (!read_nifti_header(mask, hdr, error)) refuse_input(run, "%s", error.data());
  const long long j = hdr.ny, i = hdr.nx, k = hdr.nz;
  // Compared as long long before the narrowing below, since an extent beyond the range of int
  // would otherwise turn into a wrong size unnoticed.
  if (i > 2147483647LL || j > 2147483647LL || k > 2147483647LL)
    refuse_input(run, "The mask %s has a grid of %lld x %lld x %lld voxels, beyond the supported size.", mask, i, j, k);
  dims[0] = static_cast<int>(j);
  dims[1] = static_cast<int>(i);
  dims[2] = static_cast<int>(k);
}

}  // namespace torva
