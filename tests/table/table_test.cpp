// The study table: parsing (RFC 4180, tab or comma), the coded design, the order of subjects
// and images, the constraint rows, the collinearity check and every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "table/table.h"
#include "tests/temp_dir.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// The host's print operation of the fixture: the console text into the string `context`.
void capture(void *context, const char *text) { *static_cast<std::string *>(context) += text; }

// Copies each text into a std::string, so that the matchers compare characters and a failed check
// prints them.
std::vector<std::string> texts(const std::vector<torva::Text> &v) {
  std::vector<std::string> out;
  for (const torva::Text &t : v) out.push_back(t.data());
  return out;
}

// Ends every row with a newline, the last one too, so element k of the vector is line k + 1 of the
// table text.
std::string join(const std::vector<std::string> &rows) {
  std::string all;
  for (const std::string &r : rows) all += r + "\n";
  return all;
}

// Fixture for tests that run the parser and the study builder on text held in memory. The host
// operations write to console_, the image names resolve against a temporary folder, and build()
// turns a refusal into its message, so that a test can compare strings. The order of the members
// matters: dir_ is initialised from scratch_, and run takes the address of ops_.
class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    // The whole structure is assigned first and its two fields replaced afterwards; the other way
    // round, the assignment would overwrite the capture.
    ops_ = torva::standalone_host();
    ops_.context = &console_;
    ops_.print = capture;
    // One byte is enough: the studies accepted below use these files without valid image data in
    // them. A name that is not created here serves as the missing image.
    for (const char *name : {"a.dat", "b.dat", "c.dat", "four_d.nii"}) std::ofstream(dir_ + "/" + name) << "x";
  }
  // "t.tsv" only names the table in messages and is not opened here; the content comes from text.
  // A refusal leaves as a RunStop, which build() or the test itself must catch.
  torva::Table parse(const std::string &text) {
    torva::Table t;
    torva::parse_table(run, "t.tsv", dir_.c_str(), text.data(), text.size(), t);
    return t;
  }

  // The study of a table, or the message of its refusal ("" when it was not refused).
  std::string build(const std::string &text, torva::TableStudy &s, const char *model, const char *test,
                    std::vector<const char *> refs = {}, int component = 0) {
    torva::TableRequest r;
    r.model = model;
    r.test = test;
    r.references = refs;
    // With 0 the test covers every response component; a number from 1 up restricts it to that
    // component.
    r.component = component;
    // Parsing stands inside the try as well, so a malformed table and an unusable study are both
    // reported through the returned string.
    try {
      const torva::Table t = parse(text);
      torva::build_table_study(run, t, r, s);
    } catch (const torva::RunStop &stop) {
      EXPECT_EQ(stop.kind, torva::StopKind::Input);
      // console_ gathers the output of all calls made in one test, so the message is looked for
      // within it and not compared with the whole.
      EXPECT_THAT(console_, HasSubstr(stop.message.data()));
      return stop.message.data();
    }
    return "";
  }

  const torva_tests::TempDir scratch_{"table_test"};
  const std::string dir_ = scratch_.path();
  std::string console_;
  torva::HostOps ops_{};
  torva::Run run{&ops_};  // its console is console_ once SetUp has filled ops_
};

TEST_F(TableTest, CommaSeparatedFieldsFollowRfc4180) {
  // The input mixes CRLF and LF line ends and has no newline after its last row. Blanks around the
  // unquoted cells " time " and "  x  " are dropped, while a comma or a line break inside quotes
  // belongs to the cell.
  const torva::Table t = parse(
      "subject, time ,\"note, with comma\",image\r\n"
      "s1,0,\"say \"\"hi\"\"\",a.dat\r\n"
      "\r\n"
      "s1,1,\"two\nlines\",b.dat\n"
      "s2,0.5,  x  ,c.dat");
  EXPECT_THAT(texts(t.columns), ElementsAre("subject", "time", "note, with comma", "image"));
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_THAT(t.lines, ElementsAre(2, 4, 6));  // the blank line 3 holds no row; row 2 spans lines 4 and 5
  // cell() counts rows and columns from 0 and leaves out the header, whereas the entries of lines
  // are line numbers counted from 1. Each doubled quote inside a quoted field yields one quote.
  EXPECT_STREQ(t.cell(0, 2), "say \"hi\"");
  EXPECT_STREQ(t.cell(1, 2), "two\nlines");
  EXPECT_STREQ(t.cell(2, 2), "x");
  EXPECT_STREQ(t.cell(2, 3), "c.dat");
}

TEST_F(TableTest, TabOnTheHeaderLineMakesTheTableTabSeparated) {
  // The text starts with a UTF-8 byte order mark, which must not become part of the first column
  // name, or "subject" would not be found. Once tabs separate the cells, commas are ordinary
  // characters, and a tab inside quotes is kept.
  const torva::Table t = parse("\xEF\xBB\xBFsubject\ttime\tsite, town\timage\ns1\t0\t\"a\tb\"\tx,y.dat\n");
  EXPECT_THAT(texts(t.columns), ElementsAre("subject", "time", "site, town", "image"));
  EXPECT_STREQ(t.cell(0, 2), "a\tb");
  EXPECT_STREQ(t.cell(0, 3), "x,y.dat");
}

TEST_F(TableTest, MalformedTablesAreRefusedNamingLineAndColumn) {
  struct Case {
    const char *name, *text, *message;
  };
  const Case cases[] = {
      {"empty", "\n\n", "Table t.tsv is empty"},
      {"header alone", "subject,time,image\n", "Table t.tsv, line 1: the header is followed by no row"},
      {"unclosed quote", "subject,time\ns1,\"0\n", "Table t.tsv, line 2, column 2: a quoted field is not closed."},
      {"text after quote", "subject,time\ns1,\"0\"x\n", "Table t.tsv, line 2, column 2: text after the closing quote"},
      {"short row", "a,b,c\n1,2,3\n1,2\n", "Table t.tsv, line 3: the row has 2 fields; the header (line 1) has 3."},
      {"repeated name", "a,b,a\n1,2,3\n", "Table t.tsv, line 1, column 3: the column name \"a\" is used twice"},
      {"empty name", "a,,c\n1,2,3\n", "Table t.tsv, line 1, column 2: the header has an empty column name."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This start value matches none of the expected messages, so a table that is accepted by
    // mistake fails the check.
    std::string message = "NO STOP";
    try {
      parse(c.text);
    } catch (const torva::RunStop &stop) {
      EXPECT_EQ(stop.kind, torva::StopKind::Input);
      message = stop.message.data();
    }
    EXPECT_THAT(message, HasSubstr(c.message));
  }
}

// Rows out of order; a three-level factor with a chosen reference; an interaction of a
// number and the factor.
const char *const Shuffled =
    "subject\ttime\tsite\timage\n"
    "s2\t1.5\tb\ta.dat\n"
    "s1\t2\ta\tb.dat\n"
    "s2\t0.25\tb\tc.dat\n"
    "s3\t0\tc\ta.dat\n"
    "s1\t0\ta\tb.dat\n"
    "s4\t3\ta\tc.dat\n"
    "s3\t1\tc\t/abs/../" /* absolute paths stay as they are */ "x.dat\n"
    "s4\t0.5\ta\ta.dat\n"
    "s4\t1\ta\tb.dat\n";

TEST_F(TableTest, SubjectsFirstRowOrderImagesByTimeFactorsAndInteractions) {
  torva::TableStudy s;
  std::string text = Shuffled;
  // The folder is known only at run time, so the 13 characters of the placeholder path are
  // replaced here by the absolute path of an existing file.
  text.replace(text.find("/abs/../x.dat"), 13, dir_ + "/c.dat");
  ASSERT_EQ(build(text, s, "1 + time + site + time:site", "time:site", {"site=b"}), "");
  EXPECT_THAT(texts(s.subjects), ElementsAre("s2", "s1", "s3", "s4"));
  EXPECT_THAT(s.counts, ElementsAre(2, 2, 2, 3));
  EXPECT_EQ(s.MaxTimePoint, 2);
  EXPECT_THAT(texts(s.times), ElementsAre("0.25", "1.5", "0", "2", "0", "1", "0.5", "1", "3"));
  EXPECT_THAT(s.image_lines, ElementsAre(4, 2, 6, 3, 5, 8, 9, 10, 7));
  // Reference b (asked for), so a and c are coded; the last piece of a product varies fastest.
  EXPECT_THAT(texts(s.column_names),
              ElementsAre("intercept", "time", "site[a]", "site[c]", "time:site[a]", "time:site[c]"));
  ASSERT_EQ(s.NoCovariate, 6);
  // The design is stored row by row, six values for each of the nine images. A product column is
  // the product of its pieces: the second image of s1 has time 2 and site[a] = 1, so time:site[a]
  // is 2 and time:site[c] is 0.
  EXPECT_THAT(texts(s.design), ElementsAreArray({
                                   "1", "0.25", "0", "0", "0", "0",   // s2 (b)
                                   "1", "1.5", "0", "0", "0", "0",    //
                                   "1", "0", "1", "0", "0", "0",      // s1 (a)
                                   "1", "2", "1", "0", "2", "0",      //
                                   "1", "0", "0", "1", "0", "0",      // s3 (c)
                                   "1", "1", "0", "1", "0", "1",      //
                                   "1", "0.5", "1", "0", "0.5", "0",  // s4 (a)
                                   "1", "1", "1", "0", "1", "0",      //
                                   "1", "3", "1", "0", "3", "0",
                               }));
  EXPECT_THAT(texts(s.images), ElementsAre(dir_ + "/c.dat", dir_ + "/a.dat", dir_ + "/b.dat", dir_ + "/b.dat",
                                           dir_ + "/a.dat", dir_ + "/c.dat", dir_ + "/a.dat", dir_ + "/b.dat",
                                           dir_ + "/c.dat"));
  // One row per tested coefficient, its listed column the coefficient's.
  EXPECT_EQ(s.NoConstraint, 2);
  // Two rows of six coefficients, one after the other. The ones stand at positions 5 and 6, which
  // listed_columns repeats, counted from 1.
  EXPECT_THAT(s.constraint_rows, ElementsAre(0, 0, 0, 0, 1, 0, /**/ 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(s.listed_columns, ElementsAre(5, 6));

  // Without --reference the first level in byte order is the reference; "- 1" drops the
  // intercept; a design column can be tested by its name.
  ASSERT_EQ(build(text, s, "time + site - 1", "site[c]"), "");
  // The factor loses its reference level a even when there is no intercept, so three columns
  // remain and site[c] is the third. The same s is filled again, so nothing of the first study may
  // be left in it.
  EXPECT_THAT(texts(s.column_names), ElementsAre("time", "site[b]", "site[c]"));
  EXPECT_THAT(s.listed_columns, ElementsAre(3));
}

TEST_F(TableTest, ComponentsInterleaveAndOneComponentCanBeTested) {
  const std::string text =
      "subject,time,group,image1,image2\n"
      "p,0,x,a.dat,b.dat\np,1,x,b.dat,c.dat\nq,0,y,c.dat,a.dat\nq,2,y,a.dat,a.dat\n"
      "r,0,x,a.dat,a.dat\nr,1,x,a.dat,a.dat\nu,1,y,a.dat,a.dat\n";
  torva::TableStudy s;
  // Two image columns mean two responses per row. With two design columns there are four
  // coefficients, and the last argument asks for component 2 alone.
  ASSERT_EQ(build(text, s, "group", "group", {}, 2), "");
  EXPECT_EQ(s.DimSPD, 2);
  EXPECT_THAT(texts(s.column_names), ElementsAre("intercept", "group[y]"));
  // These are the first two rows of subject p: both components of one image come before the next
  // image.
  const std::vector<std::string> images = texts(s.images);
  EXPECT_THAT(std::vector<std::string>(images.begin(), images.begin() + 4),
              ElementsAre(dir_ + "/a.dat", dir_ + "/b.dat", dir_ + "/b.dat", dir_ + "/c.dat"));
  // Coefficient (c - 1) * NoCovariate + k: component 2's group[y] is column 4.
  EXPECT_THAT(s.constraint_rows, ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(s.listed_columns, ElementsAre(4));
  ASSERT_EQ(build(text, s, "group", "group"), "");
  // Without a chosen component the term is tested in both: (1 - 1) * 2 + 2 = 2 and (2 - 1) * 2 + 2
  // = 4.
  EXPECT_THAT(s.listed_columns, ElementsAre(2, 4));
}

// A table of n subjects with two images each and the given extra columns (values per row).
std::string numeric_table(int subjects, const std::vector<std::string> &names,
                          const std::vector<std::vector<double>> &values) {
  // Three fixed columns come first, so names[0] is table column 4; the column numbers in the
  // expected messages follow from this.
  std::string text = "subject\ttime\timage";
  for (const std::string &n : names) text += "\t" + n;
  text += "\n";
  // Runs on across the subjects, so each vector in values needs 2 * subjects entries.
  int row = 0;
  for (int s = 0; s < subjects; ++s)
    for (int k = 0; k < 2; ++k, ++row) {
      char buf[64];
      // The two times of a subject differ by 0.5, since equal times would be refused, and the
      // shift by 0.125 per subject makes time vary between subjects too.
      std::snprintf(buf, sizeof buf, "s%d\t%g\ta.dat", s, 0.5 * k + 0.125 * s);
      text += buf;
      for (std::size_t c = 0; c < names.size(); ++c) {
        // Seventeen significant digits restore the same double when read back, so printing adds no
        // error to the dependencies under test.
        std::snprintf(buf, sizeof buf, "\t%.17g", values[c][static_cast<std::size_t>(row)]);
        text += buf;
      }
      text += "\n";
    }
  return text;
}

TEST_F(TableTest, LinearlyDependentDesignColumnsAreNamed) {
  std::vector<double> age, months, x, y, sum, constant, zero, square;
  // Twelve rows, for six subjects with two images each. Months is 12 times age and sum is x - 3y,
  // both linear; the square of age is not a linear function of age and so must be accepted next to
  // it.
  for (int r = 0; r < 12; ++r) {
    age.push_back(30.25 + 3.71 * r - 0.5 * (r % 3));
    months.push_back(12.0 * age.back());
    x.push_back(0.625 * r * r - 1.0);
    y.push_back(r % 2 ? 2.5 : -1.25);
    sum.push_back(x.back() - 3.0 * y.back());
    constant.push_back(4.5);
    zero.push_back(0.0);
    square.push_back(age.back() * age.back());
  }
  struct Case {
    const char *name, *model, *message;
  };
  // Only the columns that take part in a dependency are named: time is in every model but in no
  // message. The intercept has no table column, so its case gives a position for k alone.
  const Case cases[] = {
      {"scaled copy", "1 + age + age_months + time", "Table t.tsv, line 1, columns 4 (age) and 5 (age_months): age and age_months are collinear"},
      {"sum of two", "x + y + time + d", "Table t.tsv, line 1, columns 6 (x), 7 (y) and 8 (d): x, y and d are collinear"},
      {"constant beside the intercept", "1 + time + k", "Table t.tsv, line 1, column 9 (k): intercept and k are collinear"},
      {"zero column", "1 + time + z", "Table t.tsv, line 1, column 10 (z): the design column z is 0 in every row"},
      {"independent", "1 + age + age2 + time", ""},
  };
  const std::string text = numeric_table(
      6, {"age", "age_months", "x", "y", "d", "k", "z", "age2"}, {age, months, x, y, sum, constant, zero, square});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    torva::TableStudy s;
    const std::string got = build(text, s, c.model, "time");
    // An empty message stands for a study that must be accepted. It needs an exact comparison,
    // because every string contains the empty one.
    if (*c.message)
      EXPECT_THAT(got, HasSubstr(c.message));
    else
      EXPECT_EQ(got, "");
  }
}

TEST_F(TableTest, StudiesTheAnalysisCannotUseAreRefusedNamingLineAndColumn) {
  const std::vector<std::string> base = {
      "subject\ttime\tgroup\tage\timage", "s1\t0\tx\t31\ta.dat", "s1\t1\tx\t32\tb.dat", "s2\t0\ty\t40\ta.dat",
      "s2\t1.5\ty\t41\tc.dat",           "s3\t0\tx\t50\ta.dat", "s3\t2\tx\t52\tb.dat",
  };
  // Takes the line number as the messages print it, counted from 1 with the header, and changes a
  // copy, so base stays valid for the other cases.
  const auto edit = [&](std::size_t line, const std::string &row) {
    std::vector<std::string> rows = base;
    rows[line - 1] = row;
    return join(rows);
  };
  struct Case {
    const char *name;
    // Owns its characters, because edit() returns a temporary; a pointer would dangle once the
    // array is built.
    std::string text;
    const char *model, *test;
    std::vector<const char *> refs;
    const char *message;
  };
  const std::string ok = join(base);
  // Most cases spoil one row or one request of a valid study. Times are compared as numbers, so
  // 0.0 repeats 0, while the message quotes the cell as written. 1e39 is a finite double but
  // exceeds the largest float, about 3.4e38. The limits are strict: 3 subjects for 3 constraint
  // rows are refused.
  const Case cases[] = {
      {"no subject column", edit(1, "who\ttime\tgroup\tage\timage"), "time", "time", {},
       "Table t.tsv, line 1: the header has no column \"subject\""},
      {"no time column", edit(1, "subject\twhen\tgroup\tage\timage"), "group", "group", {},
       "Table t.tsv, line 1: the header has no column \"time\""},
      {"no image column", edit(1, "subject\ttime\tgroup\tage\tscan"), "time", "time", {},
       "Table t.tsv, line 1: the header has no column \"image\""},
      {"time not a number", edit(4, "s2\tbaseline\ty\t40\ta.dat"), "time", "time", {},
       "Table t.tsv, line 4, column 2 (time): \"baseline\" is not a finite number."},
      {"time not finite", edit(5, "s2\tinf\ty\t41\tc.dat"), "time", "time", {},
       "Table t.tsv, line 5, column 2 (time): \"inf\" is not a finite number."},
      {"same time twice", edit(7, "s3\t0.0\tx\t52\tb.dat"), "time", "time", {},
       "Table t.tsv, line 7, column 2 (time): subject s3 has two images at time 0.0 (lines 6 and 7)."},
      {"missing subject", edit(3, "\t1\tx\t32\tb.dat"), "time", "time", {},
       "Table t.tsv, line 3, column 1 (subject): the subject is missing."},
      {"missing image file", edit(5, "s2\t1.5\ty\t41\tnone/x.dat"), "time", "time", {},
       "Table t.tsv, line 5, column 5 (image): the image file "},
      {"covariate beyond float", edit(6, "s3\t0\tx\t1e39\ta.dat"), "age", "age", {},
       "Table t.tsv, line 6, column 4 (age): \"1e39\" is not a finite single-precision number."},
      {"empty covariate", edit(6, "s3\t0\tx\t\ta.dat"), "age", "age", {},
       "Table t.tsv, line 6, column 4 (age): the cell is empty"},
      {"subjects in the model", ok, "time + subject", "time", {},
       "Table t.tsv, line 1, column 1 (subject): --model names a column that holds the subjects"},
      {"unknown model column", ok, "time + sex", "time", {},
       "Table t.tsv, line 1: --model names the column \"sex\", which the header does not have."},
      {"unknown test column", ok, "time", "sex", {},
       "Table t.tsv, line 1: --test names the column \"sex\", which the header does not have."},
      {"test not in model", ok, "time", "group", {},
       "Table t.tsv, line 1, column 3 (group): --test names the term group, which is not in the model \"time\"."},
      {"unknown reference level", ok, "time + group", "group", {"group=z"},
       "Table t.tsv, column 3 (group): --reference group=z: the column has no level \"z\" (its levels: \"x\", \"y\")."},
      {"reference without a level", ok, "time + group", "group", {"group"},
       "Table t.tsv: --reference group: give the reference level as COLUMN=LEVEL."},
      {"reference of no column", ok, "time + group", "group", {"grup=x"},
       "Table t.tsv, line 1: --reference grup=x names no column of the table."},
      {"reference of a numeric column", ok, "time + age", "age", {"age=31"},
       "Table t.tsv, line 1, column 4 (age): --reference age=31: the column is not a factor of the model."},
      {"no test", ok, "time", "", {}, "Table t.tsv: no --test was given"},
      {"images not above coefficients", ok, "time + group + age + time:age + group:age + time:group", "time", {},
       "Table t.tsv: 6 images (rows) for 7 coefficients (7 design columns x 1 response component); the analysis "
       "needs more images than coefficients."},
      {"every coefficient tested", ok, "time", "intercept, time", {},
       "tests all 2 coefficients; at most 1 can be tested together."},
      {"subjects not above constraints", ok, "time + age + group", "time, age, group", {},
       "Table t.tsv: 3 subjects for 3 constraint rows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    torva::TableStudy s;
    EXPECT_THAT(build(c.text, s, c.model, c.test, c.refs), HasSubstr(c.message));
  }
  // A factor with one level, and a study of one subject.
  torva::TableStudy s;
  std::string one_level = ok;
  for (std::size_t at; (at = one_level.find("\ty\t")) != std::string::npos;) one_level.replace(at, 3, "\tx\t");
  // The factor is refused because it is in the model, although only time is tested.
  EXPECT_EQ(build(one_level, s, "time + group", "time"),
            "Table t.tsv, column 3 (group): every row (lines 2 to 7) holds the same level \"x\"; a factor needs at "
            "least two levels.");
  EXPECT_THAT(build("subject,time,image\na,0,a.dat\na,1,a.dat\na,2,b.dat\n", s, "time", "time"),
              HasSubstr("Table t.tsv: every row (lines 2 to 4) belongs to the one subject a; the analysis needs at "
                        "least two subjects."));
}

TEST_F(TableTest, ShellWordsSurviveAPosixShell) {
  torva::Text line;
  for (const char *w : {"/usr/bin/torva", "--threads=2", "a b", "it's", "", "$HOME", "x;y"})
    torva::append_shell_word(line, w);
  // Words of plain characters stay bare, and the others go into single quotes, where the shell
  // expands nothing. A quote within a word closes the quoting, adds an escaped quote and opens it
  // again; an empty word needs '' or it would vanish.
  EXPECT_STREQ(line.data(), "/usr/bin/torva --threads=2 'a b' 'it'\\''s' '' '$HOME' 'x;y'");
  // The shell reads the words back unchanged.
  const std::string out = dir_ + "/words";
  // Drops the 14 characters of the program path and the blank after it, so the remaining words
  // become arguments of printf. The shell's printf repeats its format for each argument, so every
  // word ends in a bar and the empty one shows as two bars in a row.
  const std::string command = "printf '%s|' " + std::string(line.data()).substr(15) + " > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  // Reads the file with its blanks intact. The extra parentheses keep the line from being parsed
  // as a function declaration.
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "--threads=2|a b|it's||$HOME|x;y|");
}

}  // namespace
