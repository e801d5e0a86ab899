// A study given as one table: a TSV or CSV file of one row per image (subject, time,
// covariates, image paths), a model and a test by name, turned into the fourteen-argument
// inputs of the analysis (time points, design, image list, constraints) and the names of the
// design's columns.
//
// Every refusal names the table and, where a row, a cell or a column is at fault, its line and
// column (the header line for a column of the model or the test); it goes through
// refuse_input (the run's console line, its run-log line when a log is open, stop with
// StopKind::Input) and happens before anything is written. Every routine that can refuse or
// stop takes first the run whose console and log receive it; none reads or sets its sizes.
// Library code: growable Text and std::vector only (see session/session.h).
#ifndef TORVA_TABLE_TABLE_H
#define TORVA_TABLE_TABLE_H

#include <cstddef>
#include <vector>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

namespace torva {

// A table as read: the header's column names and the cells of every data row, row by row.
// Cells are the fields' text: a quoted field without its quotes ("" read as one "), an
// unquoted one without surrounding blanks. Blank lines are skipped.
struct Table {
  Text name;                 // the table as named in messages (its path as given)
  Text folder;               // folder that relative image paths are taken from
  std::vector<Text> columns; // header names, 0-based
  std::vector<long> lines;   // line of the file where each row starts (1-based; the header is line 1 or later)
  std::vector<Text> cells;   // rows x columns, row-major
  long header_line = 1;

  std::size_t rows() const { return lines.size(); }
  const char *cell(std::size_t row, std::size_t column) const { return cells[row * columns.size() + column].data(); }
};

// Parses the bytes of a table. The field separator is told from the header line: a tab
// anywhere outside quotes makes the table tab-separated, else a comma comma-separated.
// Fields follow RFC 4180 (a field may be quoted; a quoted field may hold separators, line
// breaks and "" for a quote); lines end in LF or CRLF; a UTF-8 byte-order mark is skipped.
// Refuses an empty table, an unclosed quote, text after a closing quote, a row whose field
// count differs from the header's, and an empty or repeated column name.
void parse_table(const Run &run, const char *name, const char *folder, const char *data, std::size_t size,
                 Table &table);

// Reads the file at path and parses it; relative image paths are taken from the file's
// folder (made absolute). Refuses a table that cannot be opened or is not a regular file.
void read_table(const Run &run, const char *path, Table &table);

// What the user asks of a table run besides the table itself.
struct TableRequest {
  const char *model = nullptr;  // terms joined by '+'; null or empty: "1 + time"
  const char *test = nullptr;   // terms or design column names joined by ','
  std::vector<const char *> references;  // "COLUMN=LEVEL": the reference level of a factor
  int component = 0;            // 0: test every response component; k: component k alone (1-based)
};

// The fourteen-argument study a table makes. Numbers that come from the table keep the
// table's text (so the analysis reads the same single-precision value the table holds);
// indicators are "0"/"1" and products the shortest text that reads back as the double product.
struct TableStudy {
  int DimSPD = 0, NoSubject = 0, NoCovariate = 0, MaxTimePoint = 0, NoConstraint = 0;
  std::vector<Text> subjects;        // in the order of their first row
  std::vector<int> counts;           // images of each subject
  std::vector<Text> times;           // TotalImg texts: subject by subject, each by time
  std::vector<long> image_lines;     // the table line of each image, same order
  std::vector<Text> design;          // TotalImg x NoCovariate texts, image by image
  std::vector<double> design_values; // the same values, as doubles
  std::vector<Text> images;          // TotalImg x DimSPD paths, image by image, components within
  std::vector<Text> column_names;    // NoCovariate names: "intercept", "age", "group[patient]", "age:group[patient]"
  std::vector<int> constraint_rows;  // NoConstraint rows of NoParam values 0/1, row by row
  std::vector<int> listed_columns;   // per row, the 1-based coefficient column it tests
};

// Builds the study: subjects in the order of their first row, a subject's images by time;
// the design's columns in the model's order (the intercept first); one constraint row per
// tested coefficient and component (components outermost). A numeric column (every cell a
// finite decimal number) enters as it is; any other column is a factor coded by indicators
// of every level but its reference (the first level in byte order, or the request's).
// Refuses, naming the table with its line and column: a missing reserved column (subject,
// time, image or image1..imageD), an unknown column in the model or the test, a tested
// term that is not in the model, a missing subject, a time or covariate that is not a finite
// single-precision number, two images of one subject at the same time, an image file that
// does not exist (a "path[k]" entry exists when path does), a factor with a single level, a
// reference level the column does not hold, linearly dependent design columns (naming
// them: "age and age_months are collinear") and a study of a size the analysis cannot
// handle (a single subject, more than 100 coefficients, no more images than coefficients,
// no constraint row, as many constraint rows as coefficients, no more subjects than
// constraint rows).
void build_table_study(const Run &run, const Table &table, const TableRequest &request, TableStudy &study);

// The grid of the mask, dims[0..2] = VolDim1, VolDim2, VolDim3: from a NIfTI mask's
// header (j, i, k extents), else from given (the --dims values, null when none). Given
// dims win over the header (the reader then checks them). Refuses a mask that cannot be
// opened, an unreadable NIfTI header, and a raw mask without given dims.
void table_mask_grid(const Run &run, const char *mask, const int *given, int dims[3]);

// Writes the study's files into folder (created when missing): time_points.txt, design.txt,
// images.txt and constraints.txt in the fourteen-argument layouts, and design_columns.txt
// (one design column name per line). A file that cannot be written stops the run
// (StopKind::Output, "Cannot write the file PATH: REASON").
void write_table_study(const Run &run, const TableStudy &study, const char *folder);

// Appends word to line as one word of a POSIX shell command: as it stands when it holds
// only letters, digits and _@%+=:,./- (and is not empty), else in single quotes with each '
// written as '\''.
void append_shell_word(Text &line, const char *word);

// Writes text to path (replacing it); stops like write_table_study when it cannot.
void write_text_file(const Run &run, const char *path, const char *text);

// The fourteen arguments of a table run, 0-based as the host arguments: numbers[k] for the
// number positions, texts[k] for every position (the numbers as decimal text).
struct TableRun {
  std::vector<Text> texts;      // 14 entries
  std::vector<double> numbers;  // 14 entries (0 at the text positions)
  Text folder;                  // OUTDIR/study, absolute
  TableStudy study;
};

// Everything a table run does before the analysis: reads the table, builds the study and
// the mask's grid (given: the --dims values or null), checks that OUTDIR is a directory
// ("Cannot create the run log ..." as the run would say, StopKind::Output), and
// only then writes OUTDIR/study/ (write_table_study) and OUTDIR/study/command.txt: the
// command words (the program and its options, each quoted for a POSIX shell), then the
// fourteen arguments. Paths in the arguments are absolute (OUTDIR and the mask resolved), so
// the command repeats the run from any folder. The arguments and the study go into out; run
// takes the console text and the refusals.
void prepare_table_run(const Run &run, const char *table_path, const char *mask, const char *outdir,
                       const TableRequest &request, const int *given_dims,
                       const std::vector<const char *> &command_words, TableRun &out);

}  // namespace torva

#endif
