// Constraint file and the check of the study as a whole.
#include <climits>
#include <cmath>
#include <cstdio>

#include "input/input.h"
#include "input/textread.h"

namespace torva {

namespace {

// Refuses constraint input that ends early or holds text where a number must be, after
// closing it. item names the value ("value 3 of row 1 of L").
[[noreturn]] void refuse_constraint_value(const Run &run, NumberSource &f, const Text &item, Scan s,
                                          bool whole) {
  f.close();
  refuse_input(run, "%s: %s %s; %s needs %d x %d values of L (rows x NoParam), %d of b and %d column numbers.",
               f.label, item.data(), f.problem(s, whole), f.holder, run.NoConstraint, run.NoParam,
               run.NoConstraint, run.NoConstraint);
}

}  // namespace

void constraint_count(Run &run, double requested, Study &study) {
  // The requested count truncated toward zero (-0.5 gives 0); NaN and counts below 0 are
  // refused, counts beyond the integer range are capped like any other.
  if (!(requested > -1.0))
    refuse_input(run, "Number of constraint rows (host argument 8) is %g; it must be 0 or more.", requested);
  const int R = requested >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(requested);
  run.NoParam = run.NoCovariate * run.DimSPD;
  run.NoConstraint = R < run.NoParam - 1 ? R : run.NoParam - 1;  // at most NoParam - 1 rows

  for (int r = 0; r < run.NoParam; ++r) {
    for (int m = 0; m < run.NoParam; ++m) study.ConstraintMatrix[r][m] = 0.0f;
    study.ConstraintRhs[r] = 0.0f;
  }
}

void read_constraints(Run &run, double requested, const char *path, Study &study) {
  constraint_count(run, requested, study);
  File f = open_text_input(run, path, "Constraint file");
  if (!f) {
    host_printf(run, "Cannot open the save file\n");
    host_printf(run, "Input Constraint Matrix flie name: %s.\n", path);
    run_log_line(run, "Input Constraint Matrix flie name: %s.", path);
    Text message;
    text_printf(message, "Cannot open the constraint file: %s", path);
    stop_run(StopKind::Fatal, message.data());
  }
  Text label;
  text_printf(label, "Constraint file %s", path);
  FileNumbers numbers(f, label.data());
  read_constraints(run, numbers, study);
}

void read_constraints(Run &run, NumberSource &f, Study &study) {
  // L, row by row.
  for (int r = 0; r < run.NoConstraint; ++r) {
    for (int m = 0; m < run.NoParam; ++m) {
      const Scan s = f.next_float(&study.ConstraintMatrix[r][m]);
      if (s != Scan::Read) {
        Text item;
        text_printf(item, "value %d of row %d of L", m + 1, r + 1);
        refuse_constraint_value(run, f, item, s, false);
      }
      host_printf(run, " %f", study.ConstraintMatrix[r][m]);
    }
    host_printf(run, "\n");
  }
  host_printf(run, "\n");
  f.next_part();

  // b.
  for (int r = 0; r < run.NoConstraint; ++r) {
    const Scan s = f.next_float(&study.ConstraintRhs[r]);
    if (s != Scan::Read) {
      Text item;
      text_printf(item, "value %d of b", r + 1);
      refuse_constraint_value(run, f, item, s, false);
    }
    host_printf(run, "%f  ", study.ConstraintRhs[r]);
  }
  host_printf(run, "\n");
  f.next_part();

  // Listed columns, 1-based in the file, held 0-based.
  for (int r = 0; r < run.NoConstraint; ++r) {
    int column = 0;
    const Scan s = f.next_int(&column);
    if (s != Scan::Read) {
      Text item;
      text_printf(item, "the column number of row %d", r + 1);
      refuse_constraint_value(run, f, item, s, true);
    }
    if (column < 1 || column > run.NoParam) {
      f.close();
      refuse_input(run, "%s: the column number of row %d is %d; it must be between 1 and %d (NoParam = "
                   "NoCovariate x DimSPD).", f.label, r + 1, column, run.NoParam);
    }
    host_printf(run, "%d ", column);
    study.ConstraintColumn[r] = column - 1;
  }
  host_printf(run, "\n\n");
  f.close();

  // The listed columns of L, in the order listed, printed without separators.
  const int nc = run.NoConstraint;
  FMatrix block(0, nc - 1, 0, nc - 1);
  for (int r = 0; r < nc; ++r) {
    for (int k = 0; k < nc; ++k) {
      block[r][k] = study.ConstraintMatrix[r][study.ConstraintColumn[k]];
      host_printf(run, "%f", block[r][k]);
    }
    host_printf(run, "\n");
  }
  host_printf(run, "\n");

  // The block must be positive definite; choldc reports each failing pivot, the run goes on.
  FMatrix a(1, nc, 1, nc);
  FVector p(1, nc);
  for (int r = 0; r < nc; ++r)
    for (int k = 0; k < nc; ++k) a[r + 1][k + 1] = block[r][k];
  choldc(run, a, nc, p);
  host_printf(run, "\n");

  p.reset();
  a.reset();
  block.reset();
  study.ConstraintColumn.reset();
  run.NoParam = run.NoCovariate * run.DimSPD;
}

void check_model_size(const Run &run) {
  const long long np = static_cast<long long>(run.NoCovariate) * run.DimSPD;
  if (np > 100)
    refuse_input(run, "The model has NoParam = NoCovariate x DimSPD = %d x %d = %lld coefficients (host "
                 "arguments 2 and 0); at most 100 are supported.", run.NoCovariate, run.DimSPD, np);
}

void check_study(const Run &run, const Study &) {
  check_model_size(run);
  if (run.NoSubject == 1)
    refuse_input(run, "The study has a single subject (NoSubject, host argument 1); the robust "
                 "covariance needs at least two subjects.");
  if (run.TotalImg <= run.NoParam)
    refuse_input(run, "The study has %d images (time-point file) but the model has %d coefficients "
                 "(NoCovariate x DimSPD = %d x %d); it needs more images than coefficients.",
                 run.TotalImg, run.NoParam, run.NoCovariate, run.DimSPD);
  if (run.NoConstraint < 1)
    refuse_input(run, "No constraint row to test (NCONSTRAINT, host argument 8, gives %d rows; at most "
                 "NoCovariate x DimSPD - 1 = %d are used); the F test needs at least one.",
                 run.NoConstraint, run.NoParam - 1);
  if (run.NoSubject <= run.NoConstraint)
    refuse_input(run, "The study has %d subjects (NoSubject, host argument 1) and %d constraint rows; "
                 "it needs more subjects than constraint rows.", run.NoSubject, run.NoConstraint);
}

}  // namespace torva

namespace torva {

void check_design_inverse(const Run &run, const Study &study, double **XtXInverse) {
  bool finite = true;
  for (int p = 1; p <= run.NoParam; ++p)
    for (int q = 1; q <= run.NoParam; ++q)
      if (!std::isfinite(XtXInverse[p][q])) finite = false;
  if (finite) return;
  // The covariate whose sum of squares, summed in double over the rows as the cross
  // product is, does not fit a float; every component repeats the same column.
  for (int k = 0; k < run.NoCovariate; ++k) {
    double s = 0.0;
    for (int r = 0; r < run.TotalImg; ++r) s += static_cast<double>(study.Design[r][k]) * study.Design[r][k];
    if (!std::isfinite(static_cast<float>(s)))
      refuse_input(run, "Design matrix: the sum of squares of covariate %d over the %d rows is %g, beyond "
                   "single precision, so (X^T X)^-1 is not finite; rescale that covariate.",
                   k + 1, run.TotalImg, s);
  }
  refuse_input(run, "Design matrix: (X^T X)^-1 is not finite (its single-precision cross product "
               "overflows); rescale the covariates.");
}

DesignEntry largest_design_entry(const Run &run, const Study &study) {
  DesignEntry e{0.0f, 1, 1};
  float largest = -1.0f;
  for (int i = 0; i < run.TotalImg; ++i)
    for (int k = 0; k < run.NoCovariate; ++k)
      if (std::fabs(study.Design[i][k]) > largest) {
        largest = std::fabs(study.Design[i][k]);
        e = DesignEntry{study.Design[i][k], i + 1, k + 1};
      }
  return e;
}

}  // namespace torva
