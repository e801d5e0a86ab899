// Headerless volumes, the mask and the image list.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "input/input.h"
#include "input/textread.h"
#include "parallel/parallel.h"
#include "input/volumes.h"

namespace torva {

namespace {

[[noreturn]] void stop_fatal(const char *what, const char *path) {
  Text message;
  text_printf(message, "%s: %s", what, path);
  stop_run(StopKind::Fatal, message.data());
}

// A volume that cannot be read prints "Cannot open the save file\n", pauses and stops; the
// path (and why, when it exists but is no regular file) goes to the host's diagnostics
// (standard error stand-alone) and into the stop's message.
[[noreturn]] void stop_unopenable_volume(const Run &run, const char *path, const char *why) {
  host_printf(run, "Cannot open the save file\n");
  host_diagnostic(run, DiagnosticLevel::Info, "torva: cannot open the volume file %s%s\n", path, why);
  host_pause(run);
  Text message;
  text_printf(message, "Cannot open the save file: %s%s", path, why);
  stop_run(StopKind::Fatal, message.data());
}

// Opens a volume file for binary reading and gives its size in bytes, or stops as above.
// Only a regular file is opened (a FIFO is never opened, so this cannot block; a device
// has no size to decide the width from).
File open_volume(const Run &run, const char *path, long long *size) {
  struct stat st;
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    stop_unopenable_volume(run, path, S_ISDIR(st.st_mode) ? " (a directory)" : " (not a regular file)");
  File f(path, "rb");
  if (!f) stop_unopenable_volume(run, path, "");
  if (::fstat(::fileno(f.f()), &st) != 0 || !S_ISREG(st.st_mode))
    stop_unopenable_volume(run, path, " (not a regular file)");
  *size = static_cast<long long>(st.st_size);
  return f;
}

// The element width that n leading bytes give the grid (three truncating divisions), or
// the unsupported-size stop.
int volume_width(const Run &run, const char *path, long long n, int dim3, int dim1, int dim2) {
  const long long width = n / dim3 / dim1 / dim2;
  if (width != 1 && width != 2 && width != 4) {
    host_printf(run, "unsupported data size with  %d bytes long.\n", static_cast<int>(width));
    host_pause(run);
    stop_fatal("unsupported data size", path);
  }
  return static_cast<int>(width);
}

}  // namespace

namespace {

// Little-endian elements of the given width in scan order into slices first..last of volume
// (the third index fastest), from b.
void decode_slices(const unsigned char *b, int width, int first, int last, int dim1, int dim2, float ***volume) {
  for (int i = first; i <= last; ++i)
    for (int j = 0; j < dim1; ++j) {
      float *row = volume[i][j];
      if (width == 1) {
        for (int k = 0; k < dim2; ++k, b += 1) row[k] = static_cast<float>(b[0]);
      } else if (width == 2) {
        for (int k = 0; k < dim2; ++k, b += 2)
          row[k] = static_cast<float>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
      } else {
        for (int k = 0; k < dim2; ++k, b += 4) {
          const std::uint32_t u = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                  (static_cast<std::uint32_t>(b[2]) << 16) |
                                  (static_cast<std::uint32_t>(b[3]) << 24);
          std::memcpy(&row[k], &u, sizeof u);
        }
      }
    }
}

}  // namespace

void read_volume(const Run &run, const char *path, int dim3, int dim1, int dim2, float ***volume) {
  const long long novoxel = static_cast<long long>(dim3) * dim1 * dim2;
  long long size = 0;
  File f = open_volume(run, path, &size);

  // Only the first 4 * NoVoxel bytes decide the width; the elements are decoded from the
  // same bytes (the file is read once). The buffer is no larger than the file.
  const std::size_t want = static_cast<std::size_t>(std::min(size, 4 * novoxel));
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[want > 0 ? want : 1]);
  const std::size_t n = std::fread(bytes.get(), 1, want, f.f());
  f.close();
  const int width = volume_width(run, path, static_cast<long long>(n), dim3, dim1, dim2);
  decode_slices(bytes.get(), width, 0, dim3 - 1, dim1, dim2, volume);
}

void read_volume_slices(const Run &run, const char *path, int dim3, int dim1, int dim2, float ***volume, int first,
                        int last) {
  if (first <= 0 && last >= dim3 - 1) {
    read_volume(run, path, dim3, dim1, dim2, volume);
    return;
  }
  const long long novoxel = static_cast<long long>(dim3) * dim1 * dim2;
  long long size = 0;
  File f = open_volume(run, path, &size);
  // The width the whole file's leading bytes give (as read_volume decides it); those bytes
  // hold every slice at that width.
  const int width = volume_width(run, path, std::min(size, 4 * novoxel), dim3, dim1, dim2);
  if (last < first) return;
  const long long slice = static_cast<long long>(dim1) * dim2 * width;
  const std::size_t want = static_cast<std::size_t>(slice * (last - first + 1));
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[want > 0 ? want : 1]);
  if (::fseeko(f.f(), static_cast<off_t>(slice * first), SEEK_SET) != 0 ||
      std::fread(bytes.get(), 1, want, f.f()) != want)
    stop_unopenable_volume(run, path, " (read failed)");
  f.close();
  decode_slices(bytes.get(), width, first, last, dim1, dim2, volume);
}

namespace {

// The NIfTI header of a mask or image-list entry and the volume it stands for (refusals
// through the input path, naming `what`); false, with nothing read, when the entry is not a
// NIfTI file (a selector on such a file is refused). path receives the entry without its
// selector.
bool nifti_entry(const Run &run, const char *entry, const char *what, Text &path, NiftiHeader &hdr,
                 long long &vol) {
  std::size_t path_end = 0;
  long long selector = -1;
  split_volume_selector(entry, path_end, selector);
  path.assign(entry, entry + path_end);
  path.push_back('\0');
  const VolumeFormat format = probe_volume(path.data());
  if (format == VolumeFormat::Missing || format == VolumeFormat::Raw) {
    if (selector >= 0)
      refuse_input(run, "%s %s: the volume selector [%lld] applies to NIfTI files; %s has no NIfTI header.", what,
                   entry, selector, path.data());
    return false;
  }
  Text error;
  if (!read_nifti_header(path.data(), hdr, error) ||
      !select_nifti_volume(path.data(), hdr, run.VolDim1, run.VolDim2, run.VolDim3, selector, vol, error))
    refuse_input(run, "%s: %s.", what, error.data());
  return true;
}

}  // namespace

bool read_volume_entry(const Run &run, const char *entry, const char *what, Study &study, float ***volume,
                       int first_slice, int last_slice) {
  Text path;
  NiftiHeader hdr;
  long long vol = 0;
  if (!nifti_entry(run, entry, what, path, hdr, vol)) {
    if (last_slice < 0)
      read_volume(run, entry, run.VolDim3, run.VolDim1, run.VolDim2, volume);
    else
      read_volume_slices(run, entry, run.VolDim3, run.VolDim1, run.VolDim2, volume, first_slice, last_slice);
    return false;
  }
  Text error;
  const bool first = !study.HasNiftiGrid;
  if (!first && !same_grid(path.data(), hdr, study.NiftiGridPath.data(), study.NiftiGrid, error))
    refuse_input(run, "%s: %s.", what, error.data());
  if (!read_nifti_volume(hdr, vol, volume, error, first_slice, last_slice))
    refuse_input(run, "%s: %s.", what, error.data());
  if (first) {
    study.HasNiftiGrid = true;
    study.NiftiGridPath = path;
    study.NiftiGrid = std::move(hdr);
  }
  return true;
}

void check_grid(Run &run) {
  if (run.VolDim1 < 1 || run.VolDim2 < 1 || run.VolDim3 < 1)
    refuse_input(run, "Volume dimensions VolDim1 = %d, VolDim2 = %d, VolDim3 = %d (host arguments 11, "
                 "12, 13): each must be at least 1.", run.VolDim1, run.VolDim2, run.VolDim3);
  // Two int factors fit 64 bits; the third is applied only below the limit, so the product
  // never overflows.
  long long voxels = static_cast<long long>(run.VolDim1) * run.VolDim2;
  if (voxels <= INT_MAX) voxels *= run.VolDim3;
  if (voxels > INT_MAX)
    refuse_input(run, "Volume dimensions VolDim1 = %d, VolDim2 = %d, VolDim3 = %d (host arguments 11, "
                 "12, 13): the grid has more than the %d voxels supported.",
                 run.VolDim1, run.VolDim2, run.VolDim3, INT_MAX);
  run.NoVoxel = static_cast<int>(voxels);
}

void finish_mask(Run &run, Study &study, const char *label) {
  if (study.KeepUnderlay && is_root_process(run)) {
    study.Underlay.resize(static_cast<std::size_t>(run.NoVoxel));
    std::size_t v = 0;
    for (int i = 0; i < run.VolDim3; ++i)
      for (int j = 0; j < run.VolDim1; ++j)
        for (int k = 0; k < run.VolDim2; ++k) study.Underlay[v++] = study.MaskVolume[i][j][k];
  }

  run.NopointSurNew = 0;
  for (int i = 0; i < run.VolDim3; ++i)
    for (int j = 0; j < run.VolDim1; ++j)
      for (int k = 0; k < run.VolDim2; ++k)
        if (in_mask(study.MaskVolume[i][j][k])) ++run.NopointSurNew;
  if (run.NopointSurNew == 0)
    refuse_input(run, "%s has no voxel above 0.1 among its %d voxels: there is nothing to analyse.", label,
                 run.NoVoxel);
}

void read_mask(Run &run, const char *path, Study &study) {
  check_grid(run);

  // The grid is confirmed before the volume is allocated: by a NIfTI mask's header (dims as
  // the arguments', else refused), or by a raw mask file's size (a file shorter than NoVoxel
  // bytes, or of an unsupported width, stops here).
  {
    Text nifti_path;
    NiftiHeader hdr;
    long long vol = 0;
    if (!nifti_entry(run, path, "Mask", nifti_path, hdr, vol)) {
      long long size = 0;
      File f = open_volume(run, path, &size);
      volume_width(run, path, std::min(size, 4 * static_cast<long long>(run.NoVoxel)), run.VolDim3, run.VolDim1,
                   run.VolDim2);
    }
  }
  AllocateArrays allocate;
  grid_volume(allocate, study.MaskVolume, run.VolDim3, run.VolDim1, run.VolDim2);
  study.MaskIsNifti = read_volume_entry(run, path, "Mask", study, study.MaskVolume);
  Text label;
  text_printf(label, "Mask %s", path);
  finish_mask(run, study, label.data());
}

void announce_images(const Run &run) {
  host_printf(run, "\nTotalImg=%d, DimSPD=%d\n", run.TotalImg, run.DimSPD);
  host_printf(run, "\n");
  run_log_line(run, "\nTotalImg=%d, DimSPD=%d\n", run.TotalImg, run.DimSPD);
}

namespace {

// The volumes an image list names, read by read_volume_entry.
struct ListedVolumes final : ImageVolumes {
  const Run &run;
  const std::vector<char> &list;
  const std::vector<std::size_t> &start;
  Study &study;
  Text what;
  ListedVolumes(const Run &r, const std::vector<char> &l, const std::vector<std::size_t> &s, Study &st)
      : run(r), list(l), start(s), study(st) {}
  bool read(int m, int h, std::size_t line, float ***image, int first_slice, int last_slice) override {
    text_printf(what, "Image %d component %d (line %zu of the image list)", m, h, line + 1);
    const bool nifti =
        read_volume_entry(run, list.data() + start[line], what.data(), study, image, first_slice, last_slice);
    if (nifti) ++study.NiftiImages;
    return nifti;
  }
};

}  // namespace

void read_images(Run &run, const char *list_path, Study &study) {
  const int ncol = run.TotalImg * run.DimSPD;  // bounded when the time points were read

  // Only a regular file is read as the list; a list that cannot be opened stops.
  File list_file = open_text_input(run, list_path, "Image list");
  if (!list_file) {
    host_printf(run, "Cannot open the input image matrix file\n");
    host_printf(run, "input image matrix file name: %s\n", list_path);
    run_log_line(run, "input image matrix file name: %s", list_path);
    host_pause(run);
    stop_fatal("Cannot open the input image matrix file", list_path);
  }

  announce_images(run);

  // The first TotalImg x DimSPD lines, one path each: the line without its line break and
  // without a trailing carriage return; a last line without a line break is taken whole.
  // Nothing after them is read, and no line may hold more than MaxTextItem bytes. The paths
  // are held NUL-terminated in one buffer, so no file stays open while the volumes are read.
  std::vector<char> list;
  std::vector<std::size_t> start;
  const std::size_t needed = static_cast<std::size_t>(ncol);
  while (start.size() < needed) {
    int c = std::fgetc(list_file.f());
    if (c == EOF) break;
    const std::size_t begin = list.size();
    std::size_t length = 0;
    for (; c != EOF && c != '\n'; c = std::fgetc(list_file.f())) {
      if (++length > MaxTextItem) {
        list_file.close();
        refuse_input(run, "Image list %s: line %zu is longer than %zu characters.", list_path,
                     start.size() + 1, MaxTextItem);
      }
      list.push_back(static_cast<char>(c));
    }
    if (list.size() > begin && list.back() == '\r') list.back() = '\0';
    list.push_back('\0');
    start.push_back(begin);
  }
  list_file.close();
  if (start.size() < needed)
    refuse_input(run, "Image list %s holds %zu paths; TotalImg x DimSPD = %d x %d = %d volumes are needed, "
                 "one path per line.", list_path, start.size(), run.TotalImg, run.DimSPD, ncol);

  ListedVolumes volumes(run, list, start, study);
  store_images(run, study, volumes);
}

void store_images(const Run &run, Study &study, ImageVolumes &volumes) {
  const int ncol = run.TotalImg * run.DimSPD;
  // The rows of the mask voxels of the slices this process holds (every mask voxel for a
  // single process), numbered as in the whole grid; only those slices of a raw image are read.
  const IndexRange held = held_slices(run);
  int first_row = 1, rows = 0;
  for (int i = 0; i < run.VolDim3; ++i)
    for (int j = 0; j < run.VolDim1; ++j)
      for (int k = 0; k < run.VolDim2; ++k)
        if (in_mask(study.MaskVolume[i][j][k])) {
          if (i < held.first) ++first_row;
          else if (i <= held.last) ++rows;
        }
  AllocateArrays allocate;
  study.response_arrays(allocate, first_row, rows, ncol);
  FMatrix3 image;
  grid_volume(allocate, image, run.VolDim3, run.VolDim1, run.VolDim2);
  study.ResponseMax = 0.0;
  // The report's underlay: the running sum of the first component's images while every one
  // of them is NIfTI (single precision is plenty for a grey background), over the slices this
  // process owns; rank 0 gathers the other processes' slices.
  const IndexRange own = own_slices(run);
  std::vector<float> sum;
  bool all_nifti = study.KeepUnderlay;
  if (all_nifti) sum.assign(static_cast<std::size_t>(run.NoVoxel), 0.0f);
  std::size_t line = 0;
  for (int m = 0; m < run.TotalImg; ++m)
    for (int h = 0; h < run.DimSPD; ++h, ++line) {
      host_printf(run, " Reading (%d %d)th image\n", m, h);
      const bool nifti = volumes.read(m, h, line, image, held.first, held.last);
      if (h == 0 && all_nifti) {
        if (!nifti) {
          all_nifti = false;
          std::vector<float>().swap(sum);
        } else {
          for (int i = own.first; i <= own.last; ++i) {
            std::size_t v = grid_index(run, i, 0, 0) - 1;
            for (int j = 0; j < run.VolDim1; ++j)
              for (int k = 0; k < run.VolDim2; ++k) sum[v++] += image[i][j][k];
          }
        }
      }
      const int column = m * run.DimSPD + h + 1;
      int e = first_row;
      for (int i = held.first; i <= held.last; ++i)
        for (int j = 0; j < run.VolDim1; ++j)
          for (int k = 0; k < run.VolDim2; ++k)
            if (in_mask(study.MaskVolume[i][j][k])) {
              const float v = image[i][j][k];
              study.Response[e][column] = v;
              // NaN and infinities are stored as they are but never raise the maximum.
              if (std::isfinite(v) && static_cast<double>(v) > study.ResponseMax) study.ResponseMax = v;
              ++e;
            }
    }

  image.reset();
  if (all_nifti && run.TotalImg > 0) {
    if (process_count(run) > 1) {
      const std::size_t at = grid_index(run, own.first, 0, 0) - 1;
      const long long bytes = own.count() > 0
                                  ? static_cast<long long>((grid_index(run, own.last + 1, 0, 0) - 1 - at) *
                                                           sizeof(float))
                                  : 0;
      gather_to_root(run, sum.data() + at, bytes, sum.data());
    }
    if (is_root_process(run)) {
      for (float &x : sum) x /= static_cast<float>(run.TotalImg);
      study.Underlay.swap(sum);
      study.UnderlayIsMean = true;
    }
  }
  host_printf(run, "\n");
}

}  // namespace torva
