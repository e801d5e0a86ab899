// Time-point file and design matrix file.
#include <climits>
#include <cstdio>

#include "input/input.h"
#include "input/textread.h"

namespace torva {

void allocate_startup_arrays(Study &study) {
  study.TimeCount = IVector(1, NoSubject + 1);
  study.TimeCountCopy = IVector(0, NoSubject + 1);
  study.TimePoint = FMatrix(1, NoSubject + 1, 1, MaxTimePoint + 1);
  study.ImageOffset = IVector(0, NoSubject);
  study.PairOffset = IVector(0, NoSubject);
  study.ChiSquareTable = FMatrix(1, 100, 1, 9);
  fill_chisq_table(study.ChiSquareTable);
  study.ConstraintMatrix = FMatrix(0, NoParam - 1, 0, NoParam - 1);
  study.ConstraintRhs = FVector(0, NoParam);
  study.ConstraintColumn = IVector(0, NoParam);
}

bool read_time_points(const char *path, Study &study) {
  File f(path, "r");
  if (!f) {
    host_printf("Cannot open the file name containing Time points.\n");
    run_log_line("Cannot open the file name containing Time points.");
    return false;
  }

  // Image counts. Every count is checked against the width of TimePoint before any time
  // is read; the totals are formed in 64 bits so that an absurd file cannot wrap them.
  long long total = 0, pairs = 0;
  for (int s = 1; s <= NoSubject; ++s) {
    int count = 0;
    const Scan r = scan_int(f.f(), &count);
    if (r != Scan::Read) {
      f.close();
      refuse_input("Time-point file %s: the image count of subject %d %s.", path, s,
                   scan_problem(r, true));
    }
    if (count < 0 || count > MaxTimePoint + 1) {
      f.close();
      refuse_input("Time-point file %s: subject %d has %d images; a subject has 0 to %d images "
                   "(MaxTimePoint + 1, host argument 3).", path, s, count, MaxTimePoint + 1);
    }
    study.TimeCount[s] = count;
    study.TimeCountCopy[s] = count;
    total += count;
    pairs += static_cast<long long>(count) * (count - 1) / 2;
  }
  if (total * DimSPD > INT_MAX || pairs > INT_MAX) {
    f.close();
    refuse_input("Time-point file %s: the study has %lld images of %d components; at most %d "
                 "volumes in all are supported.", path, total, DimSPD, INT_MAX);
  }
  TotalImg = static_cast<int>(total);

  // Times, echoed as read. Both extremes start at 0, so the rescaled range always spans 0.
  host_printf("\n");
  double tmin = 0.0, tmax = 0.0;
  for (int s = 1; s <= NoSubject; ++s) {
    host_printf("\n %d ", study.TimeCount[s]);
    for (int t = 1; t <= study.TimeCount[s]; ++t) {
      float value = 0.0f;
      const Scan r = scan_float(f.f(), &value);
      if (r != Scan::Read) {
        f.close();
        refuse_input("Time-point file %s: time %d of subject %d %s.", path, t, s, scan_problem(r));
      }
      study.TimePoint[s][t] = value;
      host_printf("%f ", value);
      if (value > tmax) tmax = value;
      if (value < tmin) tmin = value;
    }
  }
  host_printf("\n\n");
  f.close();

  // Rescale to 0..4: computed in double, stored in single precision.
  const double span = tmax - tmin;
  for (int s = 1; s <= NoSubject; ++s)
    for (int t = 1; t <= study.TimeCount[s]; ++t)
      study.TimePoint[s][t] = span > 0.0
          ? static_cast<float>((static_cast<double>(study.TimePoint[s][t]) - tmin) * 4.0 / span)
          : 0.0f;

  // Image and pair offsets. The pair count is c(c-1) times 0.5, truncated (exact for c >= 0).
  study.ImageOffset[0] = 0;
  study.PairOffset[0] = 0;
  for (int s = 1; s <= NoSubject; ++s) {
    const int c = study.TimeCount[s];
    study.ImageOffset[s] = study.ImageOffset[s - 1] + c;
    study.PairOffset[s] = study.PairOffset[s - 1] +
                       static_cast<int>(static_cast<double>(static_cast<long long>(c) * (c - 1)) * 0.5);
    host_printf("%d %d %d\n", s, study.ImageOffset[s], study.PairOffset[s]);
  }
  host_printf("\n");
  return true;
}

bool read_design(const char *path, Study &study) {
  study.Design = FMatrix(0, TotalImg - 1, 0, NoCovariate - 1);
  File f(path, "r");
  if (!f) {
    host_printf("Cannot open the design matrix file name.\n");
    run_log_line("Cannot open the design matrix file name.");
    return false;
  }
  for (int r = 0; r < TotalImg; ++r)
    for (int c = 0; c < NoCovariate; ++c) {
      const Scan s = scan_float(f.f(), &study.Design[r][c]);
      if (s != Scan::Read) {
        f.close();
        refuse_input("Design matrix file %s: covariate %d of row %d %s; the file needs %d rows "
                     "(TotalImg) of %d covariates (NoCovariate).", path, c + 1, r + 1,
                     scan_problem(s), TotalImg, NoCovariate);
      }
    }
  f.close();
  return true;
}

}  // namespace torva
