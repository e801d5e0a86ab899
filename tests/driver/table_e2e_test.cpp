// `torva table`: a generated study analysed from its table and from its fourteen arguments
// gives the same result bytes; command.txt repeats the run; refusals name the table's line
// and column and leave OUTDIR empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

using e2e::Outcome;
using e2e::read_file;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Every file of a run's folder but the report page (it states the run time) and study/.
std::map<std::string, std::string> result_files(const std::string &dir) {
  // Keys are bare file names, so the maps of two runs in different folders compare equal when
  // names and bytes agree; std::map also removes the directory's listing order from the
  // comparison.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "report.html") files[name] = read_file(e.path().string());
  }
  return files;
}

// The .dat result volumes of a run.
std::map<std::string, std::string> result_volumes(const std::string &dir) {
  std::map<std::string, std::string> volumes;
  // The length test comes first: for a name shorter than the suffix, size() - 4 would wrap to a
  // huge position and compare() would throw std::out_of_range.
  for (const auto &[name, bytes] : result_files(dir))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) volumes[name] = bytes;
  return volumes;
}

// A generated study with its table (study.tsv) and fourteen arguments.
struct TableStudy {
  e2e::TempDir dir;
  // Indexed from 0. The tests here rely on [2] the number of design columns, [5] the design file,
  // [6] the mask, [9] the constraints file, [10] the output folder and [11] to [13] the grid.
  std::vector<std::string> args;
  explicit TableStudy(const std::string &options) : dir("table_study") {
    args = e2e::make_study(dir.path() + "/s", options + " --table");
  }
  // Relies on the constructor having put the study in the subfolder s.
  std::string path(const std::string &name) const { return dir.path() + "/s/" + name; }
  // Reads args[11] to args[13] unchecked, so a test asserts that there are fourteen arguments
  // before it calls this.
  std::string dims() const { return args[11] + " " + args[12] + " " + args[13]; }
};

// Generated at the first call and then shared by the tests of this process. A test that adds a
// table to the study's folder must remove it again, or a later test would find it there.
const TableStudy &small_study() {
  static const TableStudy s("--seed 11");
  return s;
}

// The single quotes keep a model such as 1 + group + time one shell word. Table, mask and output
// folder go in unquoted, so their paths must hold no spaces or quotes; a test with such a folder
// builds its own command.
std::string table_command(const TableStudy &s, const std::string &table, const std::string &model,
                          const std::string &test, const std::string &out) {
  return std::string(TORVA_EXE) + " table --model '" + model + "' --test '" + test + "' --dims " + s.dims() + " " +
         table + " " + s.args[6] + " " + out;
}

// The fourteen-argument run of the study (optionally with other input files) into out.
Outcome fourteen_run(std::vector<std::string> args, const std::string &out) {
  // args is a copy, so setting the output folder here leaves the caller's study as it was.
  args[10] = out;
  return e2e::run(std::string(TORVA_EXE) + " " + e2e::join(args));
}

TEST(TableRun, HelpAndUsageErrors) {
  const Outcome help = e2e::run(std::string(TORVA_EXE) + " table --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: torva table [options] TABLE MASK OUTDIR"));
  EXPECT_THAT(e2e::run(std::string(TORVA_EXE) + " --help").out, HasSubstr("torva table [options] TABLE MASK OUTDIR"));
  struct Case {
    const char *args, *message;
  };
  // --dims takes the three words after it whatever they are: with 12 10 a.tsv the table's name is
  // read as the third size, and the message quotes it. The threads case looks for the option's
  // name alone.
  const Case cases[] = {
      {"table a.tsv mask.dat", "expected 3 arguments (TABLE MASK OUTDIR), got 2"},
      {"table --dims 12 10 a.tsv mask.dat out", "--dims needs whole numbers from 1, got a.tsv"},
      {"table --model", "a value is missing after --model"},
      {"table --reference group a.tsv m o", "--reference needs COLUMN=LEVEL, got group"},
      {"table --component 0 a.tsv m o", "--component needs a whole number from 1, got 0"},
      {"table --threads 0 --test x a.tsv m o", "--threads"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = e2e::run(std::string(TORVA_EXE) + " " + c.args);
    // Status 2 marks a command line that cannot be used; a table whose content is refused ends
    // with 1, as the refusals test expects.
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(o.out, "");
  }
}

TEST(TableRun, GivesTheResultBytesOfTheFourteenArguments) {
  struct Case {
    const char *name;
    const char *options;
  };
  const Case cases[] = {{"DimSPD 1", "--seed 11"}, {"DimSPD 2", "--seed 12 --dimspd 2 --subjects 10"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A study for this case alone, since the two cases need different generator options.
    const TableStudy s(c.options);
    ASSERT_EQ(s.args.size(), 14u);
    const e2e::TempDir a("fourteen"), b("table");
    const Outcome want = fourteen_run(s.args, a.path());
    ASSERT_EQ(want.status, 0) << want.out << want.err;
    const Outcome got = e2e::run(table_command(s, s.path("study.tsv"), "1 + group + time", "group", b.path()));
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    // The two runs have different output folders and inputs, so equal text also means that the
    // console output holds nothing that depends on either.
    EXPECT_EQ(got.out, want.out);
    // The generated files are the generator's, byte for byte.
    for (const char *file : {"time_points.txt", "design.txt", "images.txt", "constraints.txt"})
      EXPECT_EQ(read_file(b.path() + "/study/" + file), read_file(s.path(file))) << file;
    // One name per design column in the model's order. The group factor has two levels and gets
    // one column, named after patient; control is the reference and has none.
    EXPECT_EQ(read_file(b.path() + "/study/design_columns.txt"), "intercept\ngroup[patient]\ntime\n");
    const auto volumes = result_volumes(a.path());
    // name[7] is the digit after "DimSPD ". Three coefficients give 3 scales x (3 + 3) + 3 x 3 =
    // 27 volumes; with a second component there are six, so 3 x (6 + 6) + 9 = 45.
    EXPECT_EQ(volumes.size(), c.name[7] == '1' ? 27u : 45u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps, binary volumes and all,
    // on a mismatch.
    EXPECT_TRUE(volumes == result_volumes(b.path()));
  }
}

// The study with a site column of three levels, its rows shuffled, and a model with the
// factor and an interaction; the fourteen-argument files written here by hand.
TEST(TableRun, ThreeLevelFactorInteractionAndShuffledRows) {
  const TableStudy &s = small_study();
  ASSERT_EQ(s.args.size(), 14u);
  const std::vector<std::string> rows = e2e::lines_of(read_file(s.path("study.tsv")));
  const std::vector<std::string> design = e2e::lines_of(read_file(s.path("design.txt")));
  // The table has a header and the design file has none. This checks the counts before rows[r] is
  // paired with design[r - 1] below, which also needs both files in the same row order.
  ASSERT_EQ(rows.size(), design.size() + 1);
  const char *const sites[] = {"north", "south", "west"};
  std::vector<std::string> body;
  std::string expected_design;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string> cells = e2e::split(rows[r], '\t');  // subject, time, group, image
    // The + 1 skips the letter of an id such as s1. The site follows from the subject number, so
    // it is the same for all images of a subject: s1 is south, s2 west, s3 north.
    const int subject = std::atoi(cells[0].c_str() + 1);
    const int site = subject % 3;
    body.push_back(cells[0] + "\t" + sites[site] + "\t" + cells[1] + "\t" + cells[2] + "\t" + cells[3]);
    // 1 group time site[south] site[west] group[patient]:time
    const bool patient = cells[2] == "patient";
    // north is the reference level and gets 0 0, although the table's first row is s1 at south:
    // the reference does not follow the order of appearance. The last column is the time for a
    // patient and 0 for a control, so a patient at south at time 2 adds "1 0 2". The time is
    // copied as text, which keeps its digits exactly as the table has them.
    expected_design += design[r - 1] + (site == 1 ? " 1 0" : site == 2 ? " 0 1" : " 0 0") + " " +
                       (patient ? cells[1] : "0") + "\n";
  }
  // A fixed shuffle: every third row first, then the rest backwards.
  std::vector<std::string> shuffled;
  // With eight rows the order becomes 0 3 6, then 7 5 4 2 1: each row once, and the images of a
  // subject no longer in time order.
  for (std::size_t r = 0; r < body.size(); r += 3) shuffled.push_back(body[r]);
  // The test-and-decrement lets the unsigned index reach 0 and stop there without wrapping.
  for (std::size_t r = body.size(); r-- > 0;)
    if (r % 3 != 0) shuffled.push_back(body[r]);
  std::string table = "subject\tsite\ttime\tgroup\timage\n";
  for (const std::string &row : shuffled) table += row + "\n";

  const e2e::TempDir work("factor"), a("fourteen"), b("table");
  // The table must lie in the study's folder because its image cells are relative to the table.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program reads it.
  std::ofstream(s.path("shuffled.tsv")) << table;
  std::ofstream(work.path() + "/design.txt") << expected_design;
  // The first row has its 1 at the sixth coefficient, the interaction, to match --test group:time
  // in the table run.
  std::ofstream(work.path() + "/constraints.txt") << "0 0 0 0 0 1\n0\n6\n";
  std::vector<std::string> args = s.args;
  // Must equal the number of columns written to design.txt: the study's three, two for site and
  // one for the interaction.
  args[2] = "6";
  args[5] = work.path() + "/design.txt";
  args[9] = work.path() + "/constraints.txt";
  const Outcome want = fourteen_run(args, a.path());
  ASSERT_EQ(want.status, 0) << want.out << want.err;
  const Outcome got =
      e2e::run(table_command(s, s.path("shuffled.tsv"), "1 + group + time + site + group:time", "group:time", b.path()));
  // Removed before the assertion, which would leave the test on failure and keep the file in the
  // shared folder.
  fs::remove(s.path("shuffled.tsv"));
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(read_file(b.path() + "/study/design_columns.txt"),
            "intercept\ngroup[patient]\ntime\nsite[south]\nsite[west]\ngroup[patient]:time\n");
  // The rows went in shuffled, so equality with the generator's files shows that the table run
  // sorted them back. The volumes can only be compared because images and design rows then stand
  // in the same order in both runs.
  EXPECT_EQ(read_file(b.path() + "/study/time_points.txt"), read_file(s.path("time_points.txt")));
  EXPECT_EQ(read_file(b.path() + "/study/images.txt"), read_file(s.path("images.txt")));
  EXPECT_EQ(got.out, want.out);
  const auto volumes = result_volumes(a.path());
  EXPECT_EQ(volumes.size(), 45u);  // 6 coefficients: 3 scales x (6 + 6) + 3 x 3
  EXPECT_TRUE(volumes == result_volumes(b.path()));
}

TEST(TableRun, CommandTxtRepeatsTheRunByteForByte) {
  const TableStudy &s = small_study();
  ASSERT_EQ(s.args.size(), 14u);
  // A folder name the shell must quote.
  const e2e::TempDir parent("command");
  const std::string out = parent.path() + "/it's here";
  fs::create_directory(out);
  // The folder is put in double quotes since its name holds an apostrophe and a space. --threads 1
  // is given so that the check of command.txt has an option to find.
  const Outcome first = e2e::run(std::string(TORVA_EXE) + " table --threads 1 --model '1 + group + time' --test group "
                                 "--dims " + s.dims() + " " + s.path("study.tsv") + " " + s.args[6] + " \"" + out + "\"");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto before = result_files(out);
  EXPECT_EQ(before.size(), 27u + 3u);  // the volumes, OutputFilenames.txt, the run log and the lock
  // The log is still part of the comparison below, so the repeated run has to write it anew with
  // the same bytes.
  fs::remove(out + "/TORVA_run_log.txt");
  // Inside single quotes an apostrophe is written '\'': close the quote, add an escaped
  // apostrophe, open it again.
  const Outcome again = e2e::run("sh '" + parent.path() + "/it'\\''s here/study/command.txt'");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_TRUE(result_files(out) == before);
  // The saved command is the fourteen-argument form: after the option and its value 1 come the
  // first arguments 1 8 3, the last of them the number of design columns.
  EXPECT_THAT(read_file(out + "/study/command.txt"), HasSubstr("--threads 1 1 8 3 "));
}

// The description stored in a NIfTI-1 twin's header (80 bytes at offset 148, NUL-padded).
std::string nifti_description(const std::string &path) {
  // 228 bytes is 148 + 80, just enough to reach the end of the description.
  const Outcome o = e2e::run("gzip -dc '" + path + "' | head -c 228");
  const std::string header = o.out;
  // A missing or short file gives an empty string, so the caller's comparison fails with a
  // readable message instead of substr() throwing.
  if (header.size() < 228) return "";
  const std::string field = header.substr(148, 80);
  // A description that fills all 80 bytes has no NUL; find() then gives npos and substr() keeps
  // the whole field.
  return field.substr(0, field.find('\0'));
}

// With a NIfTI mask the estimate twins and the report page name the design's columns (the
// page also counts the subjects per factor level and pictures the visits), and command.txt
// repeats those bytes too.
TEST(TableRun, NiftiTwinsAndReportNameTheDesignColumns) {
  const TableStudy s("--seed 13 --dimspd 2 --nifti");
  ASSERT_EQ(s.args.size(), 14u);
  const e2e::TempDir out("named"), plain("plain");
  // No --dims here: the grid comes from the NIfTI mask, so table_command(), which adds the option,
  // is not used.
  const Outcome o = e2e::run(std::string(TORVA_EXE) + " table --model '1 + group + time' --test group " +
                             s.path("study.tsv") + " " + s.args[6] + " " + out.path());
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The P number runs through the three design columns for component 1 and then again for
  // component 2: P2 is column 2 of component 1, P4 = 3 + 1 is the intercept and P6 = 3 + 3 the
  // time, both of component 2.
  EXPECT_EQ(nifti_description(out.path() + "/BetaMA_h6_P2.nii.gz"), "BetaMA_h6_P2: group[patient], component 1");
  EXPECT_EQ(nifti_description(out.path() + "/BetaMA_h1_P6.nii.gz"), "BetaMA_h1_P6: time, component 2");
  EXPECT_EQ(nifti_description(out.path() + "/BetaSTD_h5_P4.nii.gz"),
            "BetaSTD_h5_P4: variance of intercept, component 2");
  const std::string page = read_file(out.path() + "/report.html");
  EXPECT_THAT(page, HasSubstr("P1 intercept, P2 group[patient], P3 time"));
  // The generator's first half of the subjects are controls (the reference level).
  EXPECT_THAT(page, HasSubstr("<td data-fig=\"subjects_by_group\">reference level 4, patient 4</td>"));
  EXPECT_THAT(page, HasSubstr("<figcaption>Visits over time"));
  // The generator's own files carry no names: the twins keep the coefficient numbers.
  ASSERT_EQ(fourteen_run(s.args, plain.path()).status, 0);
  EXPECT_EQ(nifti_description(plain.path() + "/BetaMA_h6_P2.nii.gz"), "torva coefficient 2, scale 6");
  EXPECT_THAT(read_file(plain.path() + "/report.html"), testing::Not(HasSubstr("group[patient]")));

  // Read before command.txt runs, because the repeat writes into the same folder and would replace
  // the bytes to compare with.
  std::map<std::string, std::string> twins;
  for (const fs::directory_entry &e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".gz") twins[e.path().filename().string()] = read_file(e.path().string());
  // One twin for each of the 45 result volumes of a three-column, two-component run.
  EXPECT_EQ(twins.size(), 45u);
  const Outcome again = e2e::run("sh " + out.path() + "/study/command.txt");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const auto &[name, bytes] : twins) EXPECT_TRUE(read_file(out.path() + "/" + name) == bytes) << name;
}

TEST(TableRun, RefusalsNameTheLineAndColumnAndWriteNothing) {
  const TableStudy &s = small_study();
  ASSERT_EQ(s.args.size(), 14u);
  const std::vector<std::string> rows = e2e::lines_of(read_file(s.path("study.tsv")));
  // The table with row `line` (1-based) replaced, or with a column appended.
  const auto edit = [&](std::size_t line, const std::string &row) {
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) text += (r + 1 == line ? row : rows[r]) + "\n";
    return text;
  };
  // value() receives the index into rows, from 1 up, so a new column can be derived from the same
  // row's cells.
  const auto with_column = [&](const std::string &name, const std::function<std::string(std::size_t)> &value) {
    std::string text = rows[0] + "\t" + name + "\n";
    for (std::size_t r = 1; r < rows.size(); ++r) text += rows[r] + "\t" + value(r) + "\n";
    return text;
  };
  const std::vector<std::string> row3 = e2e::split(rows[2], '\t');  // subject s1's second image
  struct Case {
    const char *name;
    std::string table, model, options, message;
  };
  const Case cases[] = {
      {"time not a number", edit(3, row3[0] + "\tlater\t" + row3[2] + "\t" + row3[3]), "1 + group + time", "",
       "line 3, column 2 (time): \"later\" is not a finite number."},
      {"same time twice", edit(3, row3[0] + "\t0\t" + row3[2] + "\t" + row3[3]), "1 + group + time", "",
       "line 3, column 2 (time): subject s1 has two images at time 0 (lines 2 and 3)."},
      {"missing image", edit(3, row3[0] + "\t" + row3[1] + "\t" + row3[2] + "\tgone.dat"), "1 + group + time", "",
       "line 3, column 4 (image): the image file " + s.path("gone.dat") + " does not exist."},
      {"unknown column", edit(0, ""), "1 + group + age", "",
       "line 1: --model names the column \"age\", which the header does not have."},
      {"factor of one level", with_column("scanner", [](std::size_t) { return "A"; }), "1 + group + scanner", "",
       "column 5 (scanner): every row (lines 2 to "},
      {"collinear", with_column("weeks", [&](std::size_t r) { return e2e::split(rows[r], '\t')[1] + "e0"; }),
       "1 + group + time + weeks", "", "time and weeks are collinear"},
      {"raw mask without its grid", edit(0, ""), "1 + group + time", "no dims",
       "is a raw volume: give its grid with --dims VolDim1 VolDim2 VolDim3."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir out("refused");
    const std::string table = s.path("edited.tsv");
    std::ofstream(table) << c.table;
    std::string command = table_command(s, table, c.model, "group", out.path());
    // 7 is the length of "--dims " with its space, so the option goes together with its three
    // values.
    if (c.options == "no dims") command.replace(command.find("--dims " + s.dims()), 7 + s.dims().size(), "");
    const Outcome o = e2e::run(command);
    fs::remove(table);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr(c.message));
    // This refusal is about the mask, so the table's name is not required in its message.
    if (c.options != "no dims") {
      EXPECT_THAT(o.out, HasSubstr("Table " + table));
    }
    // Not even the study folder may exist: a refusal has to come before the first write to OUTDIR.
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

}  // namespace
