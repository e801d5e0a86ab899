// Headerless volumes, the mask and the image list.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "input/input.h"
#include "input/textread.h"

namespace torva {

namespace {

[[noreturn]] void stop_fatal(const char *what, const char *path) {
  Text message;
  text_printf(message, "%s: %s", what, path);
  stop_run(1, "TORVA:fatal", message.data());
}

// The whole file as bytes; false when it cannot be opened. The buffer is host memory.
bool slurp(const char *path, std::vector<char> &bytes) {
  File f(path, "rb");
  if (!f) return false;
  bytes.clear();
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.f())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  return true;
}

}  // namespace

void read_volume(const char *path, int dim3, int dim1, int dim2, float ***volume) {
  const std::size_t novoxel = static_cast<std::size_t>(dim3) * static_cast<std::size_t>(dim1) *
                              static_cast<std::size_t>(dim2);
  File f(path, "rb");
  if (!f) {
    host_printf("Cannot open the save file\n");
    host_pause();
    stop_fatal("Cannot open the save file", path);
  }

  // Only the first 4 * NoVoxel bytes decide the width; the elements are decoded from the
  // same bytes (the file is read once).
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[4 * novoxel]);
  const std::size_t n = std::fread(bytes.get(), 1, 4 * novoxel, f.f());
  f.close();
  const long long width = static_cast<long long>(n) / dim3 / dim1 / dim2;
  if (width != 1 && width != 2 && width != 4) {
    bytes.reset();
    host_printf("unsupported data size with  %d bytes long.\n", static_cast<int>(width));
    host_pause();
    stop_fatal("unsupported data size", path);
  }

  // Little-endian elements in scan order: the third index fastest.
  const unsigned char *b = bytes.get();
  for (int i = 0; i < dim3; ++i)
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

bool read_volume_entry(const char *entry, const char *what, Study &study, float ***volume) {
  std::size_t path_end = 0;
  long long selector = -1;
  split_volume_selector(entry, path_end, selector);
  Text path(entry, entry + path_end);
  path.push_back('\0');
  const VolumeFormat format = probe_volume(path.data());
  if (format != VolumeFormat::Nifti1 && format != VolumeFormat::Nifti2) {
    if (selector >= 0)
      refuse_input("%s %s: the volume selector [%lld] applies to NIfTI files; %s has no NIfTI header.", what,
                   entry, selector, path.data());
    read_volume(entry, VolDim3, VolDim1, VolDim2, volume);
    return false;
  }

  NiftiHeader hdr;
  VolumeText error;
  long long vol = 0;
  if (!read_nifti_header(path.data(), hdr, error) ||
      !select_nifti_volume(path.data(), hdr, VolDim1, VolDim2, VolDim3, selector, vol, error))
    refuse_input("%s: %s.", what, error.data());
  const bool first = !study.HasNiftiGrid;
  if (!first && !same_grid(path.data(), hdr, study.NiftiGridPath.data(), study.NiftiGrid, error))
    refuse_input("%s: %s.", what, error.data());
  if (!read_nifti_volume(hdr, vol, volume, error)) refuse_input("%s: %s.", what, error.data());
  if (first) {
    study.HasNiftiGrid = true;
    study.NiftiGridPath = path;
    study.NiftiGrid = std::move(hdr);
  }
  return true;
}

void read_mask(const char *path, Study &study) {
  if (VolDim1 < 1 || VolDim2 < 1 || VolDim3 < 1)
    refuse_input("Volume dimensions VolDim1 = %d, VolDim2 = %d, VolDim3 = %d (host arguments 11, "
                 "12, 13): each must be at least 1.", VolDim1, VolDim2, VolDim3);
  const long long voxels = static_cast<long long>(VolDim1) * VolDim2 * VolDim3;
  if (voxels > INT_MAX)
    refuse_input("Volume dimensions VolDim1 = %d, VolDim2 = %d, VolDim3 = %d (host arguments 11, "
                 "12, 13): the grid has %lld voxels; at most %d are supported.",
                 VolDim1, VolDim2, VolDim3, voxels, INT_MAX);
  NoVoxel = static_cast<int>(voxels);

  study.MaskVolume = FMatrix3(0, VolDim3 - 1, 0, VolDim1 - 1, 0, VolDim2 - 1);
  study.MaskIsNifti = read_volume_entry(path, "Mask", study, study.MaskVolume);
  if (study.KeepUnderlay) {
    study.Underlay.resize(static_cast<std::size_t>(NoVoxel));
    std::size_t v = 0;
    for (int i = 0; i < VolDim3; ++i)
      for (int j = 0; j < VolDim1; ++j)
        for (int k = 0; k < VolDim2; ++k) study.Underlay[v++] = study.MaskVolume[i][j][k];
  }

  NopointSurNew = 0;
  for (int i = 0; i < VolDim3; ++i)
    for (int j = 0; j < VolDim1; ++j)
      for (int k = 0; k < VolDim2; ++k)
        if (in_mask(study.MaskVolume[i][j][k])) ++NopointSurNew;
}

void read_images(const char *list_path, Study &study) {
  const int ncol = TotalImg * DimSPD;  // bounded when the time points were read
  study.Response = FMatrix(1, NopointSurNew, 1, ncol);
  FMatrix3 image(0, VolDim3 - 1, 0, VolDim1 - 1, 0, VolDim2 - 1);

  // The list is taken whole, so that no path line has a length limit and no file stays
  // open while the volumes are read.
  std::vector<char> list;
  if (!slurp(list_path, list)) {
    host_printf("Cannot open the input image matrix file\n");
    host_printf("input image matrix file name: %s\n", list_path);
    run_log_line("input image matrix file name: %s", list_path);
    host_pause();
    stop_fatal("Cannot open the input image matrix file", list_path);
  }

  host_printf("\nTotalImg=%d, DimSPD=%d\n", TotalImg, DimSPD);
  host_printf("\n");
  run_log_line("\nTotalImg=%d, DimSPD=%d\n", TotalImg, DimSPD);

  // One path per line: the line without its line break and without a trailing carriage
  // return; a last line without a line break is taken whole.
  std::vector<std::size_t> start;
  {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == '\n') {
        start.push_back(begin);
        if (i > begin && list[i - 1] == '\r') list[i - 1] = '\0';
        list[i] = '\0';
        begin = i + 1;
      }
    if (begin < list.size()) {
      start.push_back(begin);
      if (list.back() == '\r') list.back() = '\0';
      list.push_back('\0');
    }
  }
  const std::size_t needed = static_cast<std::size_t>(ncol);
  if (start.size() < needed)
    refuse_input("Image list %s holds %zu paths; TotalImg x DimSPD = %d x %d = %d volumes are needed, "
                 "one path per line.", list_path, start.size(), TotalImg, DimSPD, ncol);

  study.ResponseMax = 0.0;
  // The report's underlay: the running sum of the first component's images while every one
  // of them is NIfTI (single precision is plenty for a grey background).
  std::vector<float> sum;
  bool all_nifti = study.KeepUnderlay;
  if (all_nifti) sum.assign(static_cast<std::size_t>(NoVoxel), 0.0f);
  Text what;
  std::size_t line = 0;
  for (int m = 0; m < TotalImg; ++m)
    for (int h = 0; h < DimSPD; ++h, ++line) {
      host_printf(" Reading (%d %d)th image\n", m, h);
      text_printf(what, "Image %d component %d (line %zu of the image list)", m, h, line + 1);
      const bool nifti = read_volume_entry(list.data() + start[line], what.data(), study, image);
      if (nifti) ++study.NiftiImages;
      if (h == 0 && all_nifti) {
        if (!nifti) {
          all_nifti = false;
          std::vector<float>().swap(sum);
        } else {
          std::size_t v = 0;
          for (int i = 0; i < VolDim3; ++i)
            for (int j = 0; j < VolDim1; ++j)
              for (int k = 0; k < VolDim2; ++k) sum[v++] += image[i][j][k];
        }
      }
      const int column = m * DimSPD + h + 1;
      int e = 1;
      for (int i = 0; i < VolDim3; ++i)
        for (int j = 0; j < VolDim1; ++j)
          for (int k = 0; k < VolDim2; ++k)
            if (in_mask(study.MaskVolume[i][j][k])) {
              const float v = image[i][j][k];
              study.Response[e][column] = v;
              // NaN and infinities are stored as they are but never raise the maximum.
              if (std::isfinite(v) && static_cast<double>(v) > study.ResponseMax) study.ResponseMax = v;
              ++e;
            }
    }

  image.reset();
  if (all_nifti && TotalImg > 0) {
    for (float &x : sum) x /= static_cast<float>(TotalImg);
    study.Underlay.swap(sum);
    study.UnderlayIsMean = true;
  }
  host_printf("\n");
}

}  // namespace torva
