// A study held in the caller's arrays: the same readers as the files', fed from memory.
#include <climits>
#include <cmath>
#include <cstring>

#include "input/input.h"
#include "input/textread.h"
#include "input/volumes.h"

namespace torva {

namespace {

// One array a reader takes its numbers from: reals or whole numbers.
struct ArrayPart {
  const float *reals = nullptr;
  const long long *whole = nullptr;
  std::size_t size = 0;
};

// The numbers of up to three arrays, taken in turn (next_part moves to the next one). A value
// is Missing past the end of its array, NotFinite when a real is NaN or infinite, OutOfRange
// when a whole number does not fit an int.
struct ArrayNumbers final : NumberSource {
  ArrayPart parts[3];
  int part = 0;
  std::size_t next = 0;

  ArrayNumbers(const char *name, const char *what_holds) {
    label = name;
    holder = what_holds;
  }
  const ArrayPart *current() const {
    if (part > 2 || next >= parts[part].size) return nullptr;
    return &parts[part];
  }
  Scan next_int(int *value) override {
    const ArrayPart *p = current();
    if (!p) return Scan::Missing;
    if (!p->whole) return Scan::NotNumber;
    const long long v = p->whole[next++];
    if (v < INT_MIN || v > INT_MAX) return Scan::OutOfRange;
    *value = static_cast<int>(v);
    return Scan::Read;
  }
  Scan next_float(float *value) override {
    const ArrayPart *p = current();
    if (!p) return Scan::Missing;
    if (!p->reals) return Scan::NotNumber;
    const float v = p->reals[next++];
    if (!std::isfinite(v)) return Scan::NotFinite;
    *value = v;
    return Scan::Read;
  }
  void next_part() override {
    ++part;
    next = 0;
  }
  const char *problem(Scan s, bool whole) const override {
    return s == Scan::Missing ? "is missing (the array is too short)" : scan_problem(s, whole);
  }
};

// Refuses an array of fewer values than the study needs.
void check_size(const Run &run, const char *name, std::size_t size, long long needed, const char *what) {
  if (static_cast<long long>(size) < needed)
    refuse_input(run, "%s holds %zu values; %lld are needed (%s).", name, size, needed, what);
}

// Copies volume number index of a run of NoVoxel-value volumes into a grid volume.
void copy_volume(const Run &run, const float *values, std::size_t index, float ***volume) {
  const float *v = values + index * static_cast<std::size_t>(run.NoVoxel);
  for (int i = 0; i < run.VolDim3; ++i)
    for (int j = 0; j < run.VolDim1; ++j, v += run.VolDim2)
      std::memcpy(volume[i][j], v, static_cast<std::size_t>(run.VolDim2) * sizeof(float));
}

// The image volumes of the responses array.
struct ArrayVolumes final : ImageVolumes {
  const Run &run;
  const float *values;
  ArrayVolumes(const Run &r, const float *v) : run(r), values(v) {}
  bool read(int, int, std::size_t line, float ***image, int, int) override {
    copy_volume(run, values, line, image);
    return false;
  }
};

}  // namespace

bool StudyArrays::time_points(Run &run, const char *name, Study &study) {
  ArrayNumbers numbers(name, "the study");
  numbers.parts[0].whole = counts;
  numbers.parts[0].size = ncounts;
  numbers.parts[1].reals = times;
  numbers.parts[1].size = ntimes;
  read_time_points(run, numbers, study);
  return true;
}

bool StudyArrays::design(Run &run, const char *name, Study &study) {
  ArrayNumbers numbers(name, "the study");
  numbers.parts[0].reals = design_values;
  numbers.parts[0].size = ndesign;
  read_design(run, numbers, study);
  return true;
}

void StudyArrays::mask(Run &run, const char *name, Study &study) {
  check_grid(run);
  check_size(run, name, nmask, run.NoVoxel, "one per voxel of the VolDim1 x VolDim2 x VolDim3 grid");
  AllocateArrays allocate;
  grid_volume(allocate, study.MaskVolume, run.VolDim3, run.VolDim1, run.VolDim2);
  copy_volume(run, mask_values, 0, study.MaskVolume);
  finish_mask(run, study, name);
}

void StudyArrays::images(Run &run, const char *name, Study &study) {
  announce_images(run);
  check_size(run, name, nresponses, static_cast<long long>(run.TotalImg) * run.DimSPD * run.NoVoxel,
             "TotalImg x DimSPD volumes of VolDim1 x VolDim2 x VolDim3 values");
  ArrayVolumes volumes(run, responses);
  store_images(run, study, volumes);
}

void StudyArrays::constraints(Run &run, double requested, const char *name, Study &study) {
  constraint_count(run, requested, study);
  ArrayNumbers numbers(name, "the study");
  numbers.parts[0].reals = L;
  numbers.parts[0].size = nL;
  numbers.parts[1].reals = b;
  numbers.parts[1].size = nb;
  numbers.parts[2].whole = columns;
  numbers.parts[2].size = ncolumns;
  read_constraints(run, numbers, study);
}

}  // namespace torva
