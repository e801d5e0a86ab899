// `torva table [options] TABLE MASK OUTDIR`: the study from one table, a model and a test
// (table/table.h), written to OUTDIR/study/ in the fourteen-argument layouts with
// OUTDIR/study/command.txt, then analysed as those fourteen arguments, which become the
// command line's.
#include "frontend/frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/arguments.h"
#include "table/table.h"

namespace torva {
namespace frontend {

namespace {

// Process-wide, as the command line is: the fourteen arguments of a table run, and the table
// run whose texts they are.
char *TableArgv[torva::NoHostArgument];
torva::TableRun TableArguments;

void table_usage(std::FILE *to) {
  std::fprintf(
      to,
      "usage: torva table [options] TABLE MASK OUTDIR\n\n"
      "Runs the analysis of a study given as one table: a tab- or comma-separated text file with a\n"
      "header row and one row per image. Reserved columns: subject (any text), time (a number) and\n"
      "image (one response component) or image1..imageD (D components); image paths are taken\n"
      "relative to the table's folder. Every other column may enter the model: a numeric column as\n"
      "it is, any other as a factor (indicators of every level but the reference, the first level in\n"
      "sorted order). Subjects keep the order of their first row, a subject's images are sorted by time.\n\n"
      "OUTDIR/study/ receives the fourteen-argument input files (time_points.txt, design.txt,\n"
      "images.txt, constraints.txt), design_columns.txt (the name of each design column) and\n"
      "command.txt, the fourteen-argument command that repeats this run byte for byte; the run log,\n"
      "console and results are those of that command (with --dry-run, study/ is written all the same,\n"
      "so that its files can be looked at before the run).\n\n"
      "Table options (with the run options of `torva --help`, before TABLE):\n"
      "  --model \"TERMS\"     terms joined by +: a column, a:b (product), 1 (intercept, present unless\n"
      "                      the model holds 0 or -1); default \"1 + time\"\n"
      "  --test \"TERM,...\"   required: every coefficient of these terms (or design columns such as\n"
      "                      group[patient]) is 0, one constraint row per coefficient and component\n"
      "  --reference COLUMN=LEVEL  the reference level of a factor (repeatable)\n"
      "  --component K       test response component K alone (default: every component)\n"
      "  --dims VolDim1 VolDim2 VolDim3  the grid of a raw mask (a NIfTI mask's header gives it)\n\n"
      "Example: torva table --model \"1 + time + group + time:group\" --test \"time:group\" \\\n"
      "             study.tsv mask.nii.gz results\n");
}

bool same_option(const char *arg, std::size_t len, const char *name) {
  return std::strlen(name) == len && std::strncmp(arg + 2, name, len) == 0;
}

bool whole_number(const char *text, long lo, long hi, int *value) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

// A table run's words: the options and the three arguments read, the study built and
// checked, its files written to OUTDIR/study/, and the command line's arguments set to the
// fourteen arguments that analyse it.
int read_table_command(int argc, char **argv, torva::RunOptions &options) {
  if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
    table_usage(stdout);
    return 0;
  }
  torva::TableRequest request;
  int dims[3] = {0, 0, 0};
  bool have_dims = false;
  std::vector<char *> run_words{argv[0]};  // the run options, as given
  int i = 2;
  const auto usage_error = [](const char *what, const char *arg) {
    std::fprintf(stderr, "torva table: %s%s\n\n", what, arg);
    table_usage(stderr);
    return 2;
  };
  for (; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (std::strncmp(arg, "--", 2) != 0) break;
    const char *eq = std::strchr(arg, '=');
    const std::size_t len = eq ? static_cast<std::size_t>(eq - arg - 2) : std::strlen(arg + 2);
    const char *value = eq ? eq + 1 : (i + 1 < argc ? argv[i + 1] : nullptr);
    const bool table_option = same_option(arg, len, "model") || same_option(arg, len, "test") ||
                              same_option(arg, len, "reference") || same_option(arg, len, "component");
    if (table_option) {
      if (!value) return usage_error("a value is missing after ", arg);
      if (!eq) ++i;
      if (same_option(arg, len, "model")) request.model = value;
      if (same_option(arg, len, "test")) request.test = value;
      if (same_option(arg, len, "reference")) {
        if (!std::strchr(value, '=')) return usage_error("--reference needs COLUMN=LEVEL, got ", value);
        request.references.push_back(value);
      }
      if (same_option(arg, len, "component") && !whole_number(value, 1, 100, &request.component))
        return usage_error("--component needs a whole number from 1, got ", value);
      continue;
    }
    if (same_option(arg, len, "dims")) {
      // --dims A B C, or --dims=AxBxC
      char parts[3][32] = {};
      if (eq) {
        if (std::sscanf(eq + 1, "%31[0-9]x%31[0-9]x%31[0-9]", parts[0], parts[1], parts[2]) != 3)
          return usage_error("--dims needs VolDim1 VolDim2 VolDim3, got ", eq + 1);
      } else {
        if (i + 3 >= argc) return usage_error("--dims needs three numbers: VolDim1 VolDim2 VolDim3", "");
        for (int k = 0; k < 3; ++k) std::snprintf(parts[k], sizeof parts[k], "%s", argv[i + 1 + k]);
        i += 3;
      }
      for (int k = 0; k < 3; ++k)
        if (!whole_number(parts[k], 1, 2147483647L, &dims[k]))
          return usage_error("--dims needs whole numbers from 1, got ", parts[k]);
      have_dims = true;
      continue;
    }
    // A run option: its value (when it takes one and it is not inline) goes with it.
    run_words.push_back(argv[i]);
    torva::Text name;
    torva::text_printf(name, "%.*s", static_cast<int>(len), arg + 2);
    const torva::OptionInfo *o = torva::find_option(name.data(), false);
    if (o && o->kind != torva::OptionKind::Bool && !eq && i + 1 < argc) run_words.push_back(argv[++i]);
  }
  if (argc - i != 3) {
    std::fprintf(stderr, "torva table: expected 3 arguments (TABLE MASK OUTDIR), got %d\n\n", argc - i);
    table_usage(stderr);
    return 2;
  }
  {
    torva::Text error;
    int first = 0;
    if (!torva::options_from_environment(options, error) ||
        !torva::options_from_command_line(static_cast<int>(run_words.size()), run_words.data(), options, &first,
                                          error)) {
      std::fprintf(stderr, "torva: %s\n", error.data());
      return 2;
    }
  }
  const char *table_path = argv[i], *mask = argv[i + 1], *outdir = argv[i + 2];

  // Reading the table and writing the study serve a run of their own on the stand-alone
  // console (the analysis that follows has another).
  const torva::Run prep;
  const int status = standalone_outcome(prep, [&] {
    // command.txt names this program (absolute when it was named by a path) and the run
    // options as given.
    char *real = std::strchr(argv[0], '/') ? ::realpath(argv[0], nullptr) : nullptr;
    torva::Text program;
    torva::text_printf(program, "%s", real ? real : argv[0]);
    std::free(real);
    std::vector<const char *> words;
    words.push_back(program.data());
    for (std::size_t k = 1; k < run_words.size(); ++k) words.push_back(run_words[k]);
    torva::TableRun &table = TableArguments;
    torva::prepare_table_run(prep, table_path, mask, outdir, request, have_dims ? dims : nullptr, words, table);
    for (int k = 0; k < torva::NoHostArgument; ++k) TableArgv[k] = table.texts[k].data();
    use_arguments(TableArgv, table.numbers.data());
    std::fprintf(stderr, "torva table: the study's files are in %s (command.txt repeats this run)\n",
                 table.folder.data());
  });
  return status == 0 ? -1 : status;
}

}  // namespace frontend
}  // namespace torva
