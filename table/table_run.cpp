// A table run's preparation: the study, its files in OUTDIR/study/ and its fourteen arguments.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "table/table.h"

namespace torva {

// Reads the table, builds the study and settles the mask grid before anything is written. It then
// resolves the output directory, writes the study files and fills out with the arguments as texts
// and numbers. The same texts go into command.txt, so the saved command matches what out holds.
void prepare_table_run(const Run &run, const char *table_path, const char *mask, const char *outdir,
                       const TableRequest &request, const int *given_dims,
                       const std::vector<const char *> &command_words, TableRun &out) {
  Table table;
  read_table(run, table_path, table);
  build_table_study(run, table, request, out.study);
  int grid[3];
  table_mask_grid(run, mask, given_dims, grid);

  // Absolute paths, so that command.txt repeats the run from any folder.
  struct stat st;
  // With a null buffer realpath allocates its result, so each path is freed once copied; a null
  // result means the path did not resolve.
  char *real_out = ::realpath(outdir, nullptr);
  if (!real_out || ::stat(real_out, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::free(real_out);
    Text message;
    text_printf(message, "Cannot create the run log %s/TORVA_run_log.txt (does the output directory exist and is it "
                         "writable?)", outdir);
    host_printf(run, "%s\n", message.data());
    stop_run(StopKind::Output, message.data());
  }
  Text out_abs, mask_abs;
  text_printf(out_abs, "%s", real_out);
  std::free(real_out);
  char *real_mask = ::realpath(mask, nullptr);
  // A mask path that does not resolve is kept as given instead of stopping here.
  text_printf(mask_abs, "%s", real_mask ? real_mask : mask);
  std::free(real_mask);
  // For the root directory the prefix is dropped, giving "/study" and not "//study".
  text_printf(out.folder, "%s/study", std::strcmp(out_abs.data(), "/") == 0 ? "" : out_abs.data());
  // Creates the folder if needed, so it must precede the writing of command.txt there.
  write_table_study(run, out.study, out.folder.data());

  // The fourteen arguments.
  const TableStudy &s = out.study;
  // The zeros at 4 to 7, 9 and 10 only hold places: those positions take paths below, and their
  // out.numbers entries stay 0.0.
  const int numbers[14] = {s.DimSPD, s.NoSubject, s.NoCovariate, s.MaxTimePoint, 0, 0, 0, 0, s.NoConstraint,
                           0,        0,           grid[0],       grid[1],        grid[2]};
  const char *const files[14] = {nullptr, nullptr, nullptr, nullptr, "time_points.txt", "design.txt", nullptr,
                                 "images.txt", nullptr, "constraints.txt", nullptr, nullptr, nullptr, nullptr};
  out.texts.assign(14, Text());
  out.numbers.assign(14, 0.0);
  for (int k = 0; k < 14; ++k) {
    if (k == 6)
      text_printf(out.texts[k], "%s", mask_abs.data());
    else if (k == 10)
      text_printf(out.texts[k], "%s", out_abs.data());
    else if (files[k])
      text_printf(out.texts[k], "%s/%s", out.folder.data(), files[k]);
    else {
      text_printf(out.texts[k], "%d", numbers[k]);
      out.numbers[k] = numbers[k];
    }
  }

  // command.txt: the program, its options and the fourteen arguments.
  Text line;
  // Words with characters outside a plain set are single-quoted, so a path with a blank remains
  // one argument.
  for (const char *word : command_words) append_shell_word(line, word);
  for (int k = 0; k < 14; ++k) append_shell_word(line, out.texts[k].data());
  text_appendf(line, "\n");
  Text command_path;
  text_printf(command_path, "%s/command.txt", out.folder.data());
  write_text_file(run, command_path.data(), line.data());
}

}  // namespace torva
