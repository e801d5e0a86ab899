// Time-point file and design matrix file.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "input/input.h"
#include "input/textread.h"

namespace torva {

template <class Each>
void Study::startup_arrays(Each &each, int nparam) {
  each(ChiSquareTable, 1, 100, 1, 9);
  each(ConstraintMatrix, 0, nparam - 1, 0, nparam - 1);
  each(ConstraintRhs, 0, nparam);
  each(ConstraintColumn, 0, nparam);
}
template <class Each>
void Study::time_arrays(Each &each, int nsubject, int largest) {
  each(TimeCount, 1, nsubject + 1);
  each(TimeCountCopy, 0, nsubject + 1);
  each(TimePoint, 1, nsubject + 1, 1, std::max(largest, 1));
  each(ImageOffset, 0, nsubject);
  each(PairOffset, 0, nsubject);
}
template <class Each>
void Study::design_arrays(Each &each, int total_images, int ncovariate) {
  each(Design, 0, total_images - 1, 0, ncovariate - 1);
}
template <class Each>
void Study::response_arrays(Each &each, int first_row, int rows, int ncol) {
  each(Response, first_row, first_row + rows - 1, 1, ncol);
}
template void Study::response_arrays(AllocateArrays &, int, int, int);

StudyMemory study_memory(const int *TimeCount, int nsubject, int total_images, int dimspd, int ncovariate,
                         int nparam, long rows, int dim3, int dim1, int dim2, bool underlay) {
  int largest = 0;
  for (int j = 1; j <= nsubject; ++j) largest = std::max(largest, TimeCount[j]);
  Study empty;
  StudyMemory m;
  CountArrays tables, mask, responses, image;
  empty.startup_arrays(tables, nparam);
  empty.time_arrays(tables, nsubject, largest);
  empty.design_arrays(tables, total_images, ncovariate);
  m.tables = tables.bytes;
  grid_volume(mask, empty.MaskVolume, dim3, dim1, dim2);
  m.mask = mask.bytes;
  empty.response_arrays(responses, 1, static_cast<int>(rows), total_images * dimspd);
  m.responses = responses.bytes;
  // An image volume and the bytes of its file (at most 4 per voxel: read_volume).
  const double voxels = static_cast<double>(dim3) * dim1 * dim2;
  grid_volume(image, empty.MaskVolume, dim3, dim1, dim2);
  m.reading = image.bytes + heap_block_bytes(4.0 * voxels);
  if (underlay) {
    m.underlay = heap_block_bytes(voxels * sizeof(float));
    m.reading += m.underlay;
  }
  return m;
}

void allocate_startup_arrays(const Run &run, Study &study) {
  AllocateArrays allocate;
  study.startup_arrays(allocate, run.NoParam);
  fill_chisq_table(study.ChiSquareTable);
}

namespace {

// Opens the text input `what` (open_text_input) and reads it with read, its refusals naming
// "<what> <path>"; false, after the line `unopenable` on the console and in the run log,
// when it cannot be opened. The run is passed on as read takes it (Run or const Run).
template <class RunRef>
bool read_numbers_file(RunRef &run, const char *path, const char *what, const char *unopenable,
                       void (*read)(RunRef &, NumberSource &, Study &), Study &study) {
  File f = open_text_input(run, path, what);
  if (!f) {
    host_printf(run, "%s\n", unopenable);
    run_log_line(run, "%s", unopenable);
    return false;
  }
  Text label;
  text_printf(label, "%s %s", what, path);
  FileNumbers numbers(f, label.data());
  read(run, numbers, study);
  return true;
}

// A time-point source that failed after `counts_read` whole image counts: when it holds
// exactly the counts of k <= counts_read subjects, k < NoSubject, and their times (k counts
// c_1..c_k, then c_1 + ... + c_k finite numbers, and nothing else), NoSubject asks for more
// subjects than it has, and the refusal says so. Otherwise returns (the source read again
// from its start) and the caller reports the value that failed. k + c_1 + ... + c_k grows
// with k, so at most one k fits.
void refuse_fewer_subjects(const Run &run, NumberSource &f, int counts_read) {
  if (!f.restart()) return;
  const long long kmax = std::min<long long>(counts_read, static_cast<long long>(run.NoSubject) - 1);
  std::vector<long long> counts;  // the first kmax numbers, as counts
  long long n = 0;
  float value = 0.0f;
  Scan r;
  while ((r = f.next_float(&value)) == Scan::Read) {
    if (n < kmax) counts.push_back(static_cast<long long>(value));
    ++n;
  }
  if (r != Scan::Missing) return;  // a token that is not a finite number: another fault
  long long used = 0;
  for (std::size_t k = 1; k <= counts.size(); ++k) {
    used += 1 + counts[k - 1];
    if (used > n) return;
    if (used == n) {
      f.close();
      refuse_input(run, "%s: %s holds %lld image counts (then the %lld times of those subjects), fewer than "
                   "NoSubject (host argument 1) = %d asks for.",
                   f.label, f.holder, static_cast<long long>(k), n - static_cast<long long>(k), run.NoSubject);
    }
  }
}

}  // namespace

bool read_time_points(Run &run, const char *path, Study &study) {
  return read_numbers_file(run, path, "Time-point file", "Cannot open the file name containing Time points.",
                           read_time_points, study);
}

void read_time_points(Run &run, NumberSource &f, Study &study) {
  const char *label = f.label;

  // Image counts, held in a vector that grows only as counts are found in the input, so
  // that NoSubject alone sizes nothing. Every count is checked against MaxTimePoint + 1
  // (formed in 64 bits) before any time is read; the totals are formed in 64 bits and the
  // pair total is held at INT_MAX + 1 once past it, so that an absurd file cannot wrap them.
  const long long most = static_cast<long long>(run.MaxTimePoint) + 1;
  std::vector<int> counts;
  long long total = 0, pairs = 0;
  int largest = 0;
  for (int s = 1; s <= run.NoSubject; ++s) {
    int count = 0;
    const Scan r = f.next_int(&count);
    if (r != Scan::Read) {
      refuse_fewer_subjects(run, f, s - 1);
      f.close();
      refuse_input(run, "%s: the image count of subject %d %s.", label, s, f.problem(r, true));
    }
    if (count < 0 || count > most) {
      refuse_fewer_subjects(run, f, s - 1);
      f.close();
      refuse_input(run, "%s: subject %d has %d images; a subject has 0 to %lld images "
                   "(MaxTimePoint + 1, host argument 3).", label, s, count, most);
    }
    counts.push_back(count);
    total += count;
    pairs = std::min(pairs + static_cast<long long>(count) * (count - 1) / 2,
                     static_cast<long long>(INT_MAX) + 1);
    largest = std::max(largest, count);
  }
  if (total > INT_MAX / std::max(run.DimSPD, 1)) {
    f.close();
    refuse_input(run, "%s: the study has %lld images of %d components; at most %d "
                 "volumes in all are supported.", label, total, run.DimSPD, INT_MAX);
  }
  if (pairs > INT_MAX) {
    f.close();
    refuse_input(run, "%s: the subjects' image pairs (c(c-1)/2 for a subject of c images) "
                 "number more than the %d supported.", label, INT_MAX);
  }
  run.TotalImg = static_cast<int>(total);
  f.next_part();

  // Times, echoed as read and held in file order until all are present. Both extremes
  // start at 0, so the rescaled range always spans 0.
  host_printf(run, "\n");
  std::vector<float> times;
  double tmin = 0.0, tmax = 0.0;
  for (int s = 1; s <= run.NoSubject; ++s) {
    host_printf(run, "\n %d ", counts[s - 1]);
    for (int t = 1; t <= counts[s - 1]; ++t) {
      float value = 0.0f;
      const Scan r = f.next_float(&value);
      if (r != Scan::Read) {
        refuse_fewer_subjects(run, f, run.NoSubject);
        f.close();
        refuse_input(run, "%s: time %d of subject %d %s.", label, t, s, f.problem(r));
      }
      times.push_back(value);
      host_printf(run, "%f ", value);
      if (value > tmax) tmax = value;
      if (value < tmin) tmin = value;
    }
  }
  host_printf(run, "\n\n");
  f.close();

  // The time table, now that the file has confirmed its size: a row per subject (and the
  // spare row) as wide as the largest count.
  AllocateArrays allocate;
  study.time_arrays(allocate, run.NoSubject, largest);

  // Rescale to 0..4: computed in double, stored in single precision.
  const double span = tmax - tmin;
  std::size_t next = 0;
  for (int s = 1; s <= run.NoSubject; ++s) {
    study.TimeCount[s] = counts[s - 1];
    study.TimeCountCopy[s] = counts[s - 1];
    for (int t = 1; t <= counts[s - 1]; ++t, ++next)
      study.TimePoint[s][t] = span > 0.0
          ? static_cast<float>((static_cast<double>(times[next]) - tmin) * 4.0 / span)
          : 0.0f;
  }

  // Image and pair offsets. The pair count is c(c-1) times 0.5, truncated (exact for c >= 0).
  study.ImageOffset[0] = 0;
  study.PairOffset[0] = 0;
  for (int s = 1; s <= run.NoSubject; ++s) {
    const int c = study.TimeCount[s];
    study.ImageOffset[s] = study.ImageOffset[s - 1] + c;
    study.PairOffset[s] = study.PairOffset[s - 1] +
                       static_cast<int>(static_cast<double>(static_cast<long long>(c) * (c - 1)) * 0.5);
    host_printf(run, "%d %d %d\n", s, study.ImageOffset[s], study.PairOffset[s]);
  }
  host_printf(run, "\n");
}

bool read_design(const Run &run, const char *path, Study &study) {
  return read_numbers_file(run, path, "Design matrix file", "Cannot open the design matrix file name.",
                           read_design, study);
}

void read_design(const Run &run, NumberSource &f, Study &study) {
  // The values are held in a vector that grows as they are found in the input; Design is
  // allocated once all TotalImg x NoCovariate are present.
  std::vector<float> values;
  for (int r = 0; r < run.TotalImg; ++r)
    for (int c = 0; c < run.NoCovariate; ++c) {
      float value = 0.0f;
      const Scan s = f.next_float(&value);
      if (s != Scan::Read) {
        f.close();
        refuse_input(run, "%s: covariate %d of row %d %s; %s needs %d rows (TotalImg) of %d covariates "
                     "(NoCovariate).", f.label, c + 1, r + 1, f.problem(s), f.holder, run.TotalImg,
                     run.NoCovariate);
      }
      values.push_back(value);
    }
  f.close();
  AllocateArrays allocate;
  study.design_arrays(allocate, run.TotalImg, run.NoCovariate);
  std::size_t next = 0;
  for (int r = 0; r < run.TotalImg; ++r)
    for (int c = 0; c < run.NoCovariate; ++c) study.Design[r][c] = values[next++];
}

}  // namespace torva
