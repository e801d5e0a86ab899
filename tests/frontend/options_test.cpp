// The run options: the table's parsers (command line, name-value numbers, environment) and the
// stand-alone program's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "frontend/frontend.h"

using namespace torva;
using e2e::Outcome;
using testing::HasSubstr;

namespace {

// One command line and what the parser should make of it. The last two members default to the
// values of a fresh RunOptions, so rows that are not about switches leave them out.
struct LineCase {
  const char *name;
  std::vector<std::string> argv;  // after the program name
  bool ok;
  int threads;                    // when ok
  // Counts with the program name as index 0: for --threads 3 1 8 it is 3, and with no options it
  // is 1.
  int first;                      // index of the first argument, when ok
  const char *error;              // a part of the reason, when not ok
  bool nifti = false;             // when ok
  bool report = true;             // when ok
};

// A lone -- is consumed, so in -- --threads 2 the first argument is --threads at index 2. A dash
// followed by a digit is an argument, not an option. The --no- form exists for switches and takes
// no value, so --no-threads and --no-report=true are both unknown options.
const LineCase LineCases[] = {
    {"no options", {"1", "8"}, true, 0, 1, ""},
    {"value as the next argument", {"--threads", "3", "1", "8"}, true, 3, 3, ""},
    {"value after =", {"--threads=12", "1"}, true, 12, 2, ""},
    {"the last one wins", {"--threads", "3", "--threads=5", "1"}, true, 5, 4, ""},
    {"-- ends the options", {"--", "--threads", "2"}, true, 0, 2, ""},
    {"a negative number is an argument", {"-1", "8"}, true, 0, 1, ""},
    {"below the range", {"--threads", "0", "1"}, false, 0, 0, "--threads: \"0\" must be a whole number from 1 to 1024"},
    {"the most threads", {"--threads", "1024", "1"}, true, 1024, 3, ""},
    {"above the most threads", {"--threads=1025"}, false, 0, 0, "--threads: \"1025\" must be a whole number from 1 to 1024"},
    {"not a number", {"--threads", "two"}, false, 0, 0, "--threads: \"two\" must be a whole number"},
    {"a fraction", {"--threads=1.5"}, false, 0, 0, "\"1.5\" must be a whole number"},
    {"beyond int", {"--threads", "99999999999"}, false, 0, 0, "must be a whole number"},
    {"missing value", {"--threads"}, false, 0, 0, "option --threads needs a value (N)"},
    {"unknown option", {"--thread", "2"}, false, 0, 0, "unknown option --thread"},
    {"names are exact on the command line", {"--Threads", "2"}, false, 0, 0, "unknown option --Threads"},
    {"no- form of a number option", {"--no-threads"}, false, 0, 0, "unknown option --no-threads"},
    {"a switch alone takes no value", {"--nifti", "1", "8"}, true, 0, 2, "", true, true},
    {"--no- turns a switch off", {"--no-report", "--nifti", "1"}, true, 0, 3, "", true, false},
    {"a switch with =value", {"--report=off", "--nifti=yes", "1"}, true, 0, 3, "", true, false},
    {"a switch's value must be a truth value", {"--report=maybe"}, false, 0, 0, "--report: \"maybe\" must be true or false"},
    {"no value after --no-", {"--no-report=true"}, false, 0, 0, "unknown option --no-report"},
};

TEST(Options, CommandLine) {
  for (const LineCase &c : LineCases) {
    SCOPED_TRACE(c.name);
    // The pointers refer to strings owned by the case, which outlive the call. No null pointer
    // ends the list, unlike main's argv, so the parser has to go by the count it is given.
    std::vector<char *> argv{const_cast<char *>("torva")};
    for (const std::string &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
    RunOptions o;
    // No case expects -1, so a parser that returned true without setting the index would fail the
    // comparison.
    int first = -1;
    Text error;
    const bool ok = options_from_command_line(static_cast<int>(argv.size()), argv.data(), o, &first, error);
    // An assertion, since a wrong outcome makes the checks below meaningless; the reason is
    // printed when there is one.
    ASSERT_EQ(ok, c.ok) << (error.empty() ? "" : error.data());
    if (ok) {
      EXPECT_EQ(o.threads, c.threads);
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(o.nifti, c.nifti);
      EXPECT_EQ(o.report, c.report);
    } else {
      EXPECT_THAT(std::string(error.data()), HasSubstr(c.error));
      EXPECT_EQ(o.threads, 0);  // a refused value leaves the option unchanged
    }
  }
}

// The second argument of find_option() chooses whether case is ignored. Ignoring case does not
// allow abbreviations: "thread" finds nothing.
TEST(Options, NamesForTheMexModuleIgnoreCaseAndNumbersMustBeWhole) {
  const OptionInfo *o = find_option("THREADS", true);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(find_option("THREADS", false), nullptr);
  EXPECT_EQ(find_option("thread", true), nullptr);
  struct Case { double value; bool ok; };
  // The value arrives as a double, so the range must be checked before it becomes an int:
  // converting 1e300 would be undefined. The expected value below is likewise converted only for
  // accepted cases.
  const Case cases[] = {{2.0, true}, {1.0, true}, {0.0, false}, {2.5, false}, {-3.0, false}, {1e300, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    RunOptions options;
    Text error;
    // The name passed here is put before the reason, which lets a caller say where the bad value
    // came from.
    EXPECT_EQ(set_option_number(options, *o, c.value, "option 'Threads'", error), c.ok);
    EXPECT_EQ(options.threads, c.ok ? static_cast<int>(c.value) : 0);
    if (!c.ok) {
      EXPECT_THAT(std::string(error.data()), HasSubstr("option 'Threads': "));
    }
  }
}

TEST(Options, MexSwitchesTakeLogicalValues) {
  struct Case { const char *name; double value; bool ok; bool nifti, report; };
  // Just 0 and 1 count as logical values; 2 and 0.5 are refused rather than read as true. Each
  // case starts from fresh options, nifti off and report on, so a refused value must show those
  // defaults and a change to one switch must leave the other alone.
  const Case cases[] = {{"Nifti", 1.0, true, true, true},   {"nifti", 0.0, true, false, true},
                        {"REPORT", 0.0, true, false, false}, {"Report", 1.0, true, false, true},
                        {"Report", 2.0, false, false, true},  {"Nifti", 0.5, false, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    const OptionInfo *o = find_option(c.name, true);
    ASSERT_NE(o, nullptr);
    RunOptions options;
    Text error;
    EXPECT_EQ(set_option_number(options, *o, c.value, "option", error), c.ok);
    EXPECT_EQ(options.nifti, c.nifti);
    EXPECT_EQ(options.report, c.report);
  }
}

TEST(Options, EnvironmentSetsTheDefaultAndABadValueNamesTheVariable) {
  struct Case { const char *value; bool ok; int threads; };
  // An empty variable counts as an unset one and leaves threads at 0, the value for no choice
  // made. A written "0" is refused, since the range starts at 1.
  const Case cases[] = {{nullptr, true, 0}, {"", true, 0}, {"4", true, 4}, {"0", false, 0}, {"many", false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The last argument of setenv() allows overwriting, without which the value of the case before
    // would stay.
    if (c.value) setenv("TORVA_NUM_THREADS", c.value, 1); else unsetenv("TORVA_NUM_THREADS");
    RunOptions o;
    Text error;
    EXPECT_EQ(options_from_environment(o, error), c.ok);
    EXPECT_EQ(o.threads, c.threads);
    if (!c.ok) {
      EXPECT_THAT(std::string(error.data()), HasSubstr("TORVA_NUM_THREADS: \""));
    }
  }
  // The environment belongs to the whole process and is inherited by the programs that later tests
  // start, so the last bad value must not remain.
  unsetenv("TORVA_NUM_THREADS");
}

TEST(Options, StandAloneRefusesBadOptionsWithStatusTwoAndListsThemInItsHelp) {
  const std::string exe = TORVA_EXE;
  const Outcome help = e2e::run(exe + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--threads N"));
  EXPECT_THAT(help.out, HasSubstr("--dry-run"));
  // Fourteen arguments, so the count is right and the refusal can only come from the option or the
  // variable. The leading space lets the text follow any command.
  const std::string args = " 1 2 1 0 t d m i 0 c o 1 1 1";
  struct Case { std::string command; std::string err; };
  const Case cases[] = {
      {exe + " --threads 0" + args, "torva: --threads: \"0\" must be a whole number from 1 to 1024\n"},
      {exe + " --bogus 1" + args, "torva: unknown option --bogus\n"},
      {"TORVA_NUM_THREADS=x " + exe + args, "torva: TORVA_NUM_THREADS: \"x\" must be a whole number from 1 to 1024\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome o = e2e::run(c.command);
    EXPECT_EQ(o.status, 2);
    // The whole of standard error is compared, so the refusal must be its single line and come
    // before the storage line that a run writes.
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.out.empty());
  }
  // Options count apart from the fourteen arguments.
  const Outcome few = e2e::run(exe + " --threads 2 1 2 3");
  // --threads 2 is taken out first, which leaves 1 2 3 and a count of three, not five.
  EXPECT_EQ(few.status, 2);
  EXPECT_THAT(few.err, HasSubstr("expected 14 arguments, got 3"));
}

// The first Choice and Number rows of the table: any case of a choice, a level within 0..1,
// the reasons of a refusal; the MEX module's numbers count choices from 1.
TEST(Options, SandwichChoiceAndFdrLevel) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    int sandwich;
    double fdr;
    const char *error;
  };
  // A choice is stored as its place in none|kc|md from 0, so MD gives 2. The word after --fdr is
  // its value even when it starts with a dash: -0.1 is refused for its range, not as an unknown
  // option. 1e-400 and 1e400 both lie outside what a double can hold, but the first is refused as
  // too small and the second by the range.
  const Case cases[] = {
      {{"1"}, true, 0, 0.0, ""},
      {{"--sandwich", "kc", "--fdr", "0.05", "1"}, true, 1, 0.05, ""},
      {{"--sandwich=MD", "--fdr=1", "1"}, true, 2, 1.0, ""},
      {{"--sandwich", "none", "--fdr", "0", "1"}, true, 0, 0.0, ""},
      {{"--sandwich", "hc3"}, false, 0, 0.0, "--sandwich: \"hc3\" must be one of none|kc|md"},
      {{"--fdr", "1.5"}, false, 0, 0.0, "--fdr: \"1.5\" must be a number from 0 to 1"},
      {{"--fdr", "-0.1"}, false, 0, 0.0, "must be a number from 0 to 1"},
      {{"--fdr", "five"}, false, 0, 0.0, "--fdr: \"five\" must be a number"},
      {{"--fdr", "nan"}, false, 0, 0.0, "must be a number"},
      // Inside 0..1 though below the smallest normal double: kept as it is.
      {{"--fdr", "1e-320", "1"}, true, 0, 1e-320, ""},
      // Below the smallest double, it would read as 0 (no FDR maps).
      {{"--fdr", "1e-400"}, false, 0, 0.0, "--fdr: \"1e-400\" is too small to be told from 0 in double precision"},
      {{"--fdr", "1e400"}, false, 0, 0.0, "--fdr: \"1e400\" must be a number from 0 to 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(e2e::join(c.argv));
    std::vector<char *> argv{const_cast<char *>("torva")};
    for (const std::string &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
    RunOptions o;
    int first = -1;
    Text error;
    ASSERT_EQ(options_from_command_line(static_cast<int>(argv.size()), argv.data(), o, &first, error), c.ok);
    // Checked for refused lines too, where both options must still have their default of 0.
    EXPECT_EQ(o.sandwich, c.sandwich);
    // Exact equality is meant: the parsed text must give the same double as the literal, also for
    // 1e-320.
    EXPECT_EQ(o.fdr, c.fdr);
    if (!c.ok) {
      EXPECT_THAT(std::string(error.data()), HasSubstr(c.error));
    }
  }

  const OptionInfo *sandwich = find_option("Sandwich", true), *fdr = find_option("FDR", true);
  ASSERT_NE(sandwich, nullptr);
  ASSERT_NE(fdr, nullptr);
  // One RunOptions serves all the calls below, so a refusal is tested against a value set earlier
  // and not just against the default.
  RunOptions o;
  Text error;
  // The number counts from 1 and the stored choice from 0, so 3 is md, stored as 2. With three
  // choices, 4 and 0 lie just outside on either side.
  EXPECT_TRUE(set_option_number(o, *sandwich, 3.0, "option 'Sandwich'", error));
  EXPECT_EQ(o.sandwich, 2);
  EXPECT_FALSE(set_option_number(o, *sandwich, 4.0, "option 'Sandwich'", error));
  EXPECT_FALSE(set_option_number(o, *sandwich, 0.0, "option 'Sandwich'", error));
  EXPECT_TRUE(set_option_number(o, *fdr, 0.1, "option 'FDR'", error));
  EXPECT_EQ(o.fdr, 0.1);
  EXPECT_FALSE(set_option_number(o, *fdr, 2.0, "option 'FDR'", error));
  // The refused 2.0 must leave the 0.1 accepted before it in place.
  EXPECT_EQ(o.fdr, 0.1);
}

}  // namespace
