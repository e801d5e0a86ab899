// Float32 NIfTI-1 result volumes with a reference image's geometry.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nifti2_io.h"
#include "volumeio/volumeio.h"

namespace torva {

// Writes a float32 volume as one NIfTI-1 stream: header, four zero bytes, then values. A begin
// call builds the header through a temporary nifti_image and opens either a gzip or a stdio
// stream; value calls append to it, and the end call closes it and gives the verdict. NiftiWriter
// carries the state between them: ok stays false after a failure until the next begin, and
// expected counts down to zero. Callers must therefore check the end result, since a header write
// failure surfaces only after begin.
static_assert(IntentNone == NIFTI_INTENT_NONE && IntentChiSquare == NIFTI_INTENT_CHISQ &&
                  IntentLog10P == NIFTI_INTENT_LOG10PVAL && IntentEstimate == NIFTI_INTENT_ESTIMATE,
              "intent codes");

namespace {

// The header nifti_clib writes, filled from the geometry; data stay with the caller.
nifti_image *result_image(const char *path, const NiftiGeometry &g, const NiftiIntent &intent) {
  const int64_t dims[8] = {3, g.dim[1], g.dim[2], g.dim[3], 1, 1, 1, 1};
  // The final 0 asks for no data buffer, so the image serves only to form a header.
  nifti_image *nim = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0);
  if (!nim) return nullptr;
  for (int d = 1; d <= 3; ++d) nim->pixdim[d] = g.pixdim[d];
  // nifti_image holds the voxel sizes twice, in pixdim and in dx, dy, dz, and qfac likewise in
  // pixdim[0] and qfac; both copies must agree.
  nim->dx = g.pixdim[1];
  nim->dy = g.pixdim[2];
  nim->dz = g.pixdim[3];
  nim->pixdim[0] = g.qfac;
  nim->xyz_units = g.xyz_units;
  nim->time_units = g.time_units;
  nim->qform_code = g.qform_code;
  nim->sform_code = g.sform_code;
  nim->quatern_b = g.quatern_b;
  nim->quatern_c = g.quatern_c;
  nim->quatern_d = g.quatern_d;
  nim->qoffset_x = g.qoffset_x;
  nim->qoffset_y = g.qoffset_y;
  nim->qoffset_z = g.qoffset_z;
  nim->qfac = g.qfac;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      nim->qto_xyz.m[r][c] = g.qto_xyz[r][c];
      nim->sto_xyz.m[r][c] = g.sto_xyz[r][c];
    }
  // In NIfTI-1 a slope of 0 means that stored values are used unscaled.
  nim->scl_slope = 0.0;
  nim->scl_inter = 0.0;
  nim->intent_code = intent.code;
  nim->intent_p1 = intent.p1;
  std::strncpy(nim->descrip, intent.description, sizeof nim->descrip - 1);
  nim->descrip[sizeof nim->descrip - 1] = '\0';

  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  // nifti_image_free releases both names, so each must be its own heap copy and not the caller's
  // path.
  std::free(nim->fname);
  std::free(nim->iname);
  nim->fname = nifti_strdup(path);
  nim->iname = nifti_strdup(path);
  // 348 header bytes plus the 4 extension bytes put the first value at 352.
  nim->iname_offset = 352;
  nim->byteorder = nifti_short_order();
  return nim;
}

}  // namespace

namespace {

// The length test comes first so that s + n - k never points before s: "a.nii.gz" has n = 8 and k
// = 3, and compares from offset 5.
bool ends_with(const char *s, const char *suffix) {
  const std::size_t n = std::strlen(s), k = std::strlen(suffix);
  return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

// Writes n bytes to the writer's stream; false when any byte is not written.
bool put(NiftiWriter &w, const void *data, std::size_t n) {
  if (w.compressed) {
    // gzwrite takes an unsigned count: large blocks go in pieces.
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
      // A piece of at most 2^30 bytes also fits the int that gzwrite returns; 2.5 GiB goes out as
      // 1, 1 and 0.5 GiB.
      const unsigned piece = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
      if (gzwrite(static_cast<gzFile>(w.file), p, piece) != static_cast<int>(piece)) return false;
      p += piece;
      n -= piece;
    }
    return true;
  }
  return std::fwrite(data, 1, n, static_cast<std::FILE *>(w.file)) == n;
}

// Closes the writer's stream; false when the close reports an error (a byte not written).
bool close_stream(NiftiWriter &w) {
  void *file = w.file;
  // Cleared before closing, so a second call, such as the destructor's after nifti_write_end,
  // cannot close the stream twice.
  w.file = nullptr;
  if (!file) return false;
  // Both kinds of stream buffer output, so a full disk may show up only at this close.
  if (w.compressed) return gzclose(static_cast<gzFile>(file)) == Z_OK;
  return std::fclose(static_cast<std::FILE *>(file)) == 0;
}

}  // namespace

NiftiWriter::~NiftiWriter() { close_stream(*this); }

bool nifti_write_begin(NiftiWriter &w, int fd, const char *path, const NiftiGeometry &g, const NiftiIntent &intent,
                       Text &error) {
  close_stream(w);
  w.ok = false;
  // The header of a single-file NIfTI-1 volume (data from byte 352), then an empty
  // extension flag.
  nifti_set_debug_level(0);
  nifti_image *nim = result_image(path, g, intent);
  nifti_1_header header;
  const bool formed = nim && nifti_convert_nim2n1hdr(nim, &header) == 0;
  if (nim) nifti_image_free(nim);
  w.compressed = ends_with(path, ".gz");
  if (formed && fd >= 0) {
    w.file = w.compressed ? static_cast<void *>(gzdopen(fd, "wb")) : static_cast<void *>(fdopen(fd, "wb"));
    if (w.file) fd = -1;  // the stream owns it now
  }
  // Reached with fd still set only when no stream took it over, so the descriptor is closed
  // exactly once.
  if (fd >= 0) close(fd);
  if (!formed || !w.file) {
    text_printf(error, "Cannot create the NIfTI result file %s", path);
    return false;
  }
  static const char no_extension[4] = {0, 0, 0, 0};
  w.ok = put(w, &header, sizeof header) && put(w, no_extension, sizeof no_extension);
  w.expected = g.dim[1] * g.dim[2] * g.dim[3];
  return true;
}

bool nifti_write_begin(NiftiWriter &w, const char *path, const NiftiGeometry &g, const NiftiIntent &intent,
                       Text &error) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Leaves the writer as the other overload does on failure: any earlier stream closed and later
    // writes refused.
    close_stream(w);
    w.ok = false;
    text_printf(error, "Cannot create the NIfTI result file %s", path);
    return false;
  }
  return nifti_write_begin(w, fd, path, g, intent, error);
}

bool nifti_write_values(NiftiWriter &w, const float *values, std::size_t n) {
  // An oversized block is refused whole, before any of it is written: with 10 values expected, a
  // block of 12 writes nothing and spoils the volume.
  if (!w.ok || !w.file || static_cast<long long>(n) > w.expected) {
    w.ok = false;
    return false;
  }
  // Result volumes are stored in this machine's byte order, which the header records.
  if (!put(w, values, n * sizeof(float))) w.ok = false;
  w.expected -= static_cast<long long>(n);
  return w.ok;
}

bool nifti_write_end(NiftiWriter &w, const char *path, Text &error) {
  bool ok = w.ok && w.expected == 0;
  // Closes even after an earlier failure, so the stream is released on every path.
  if (!close_stream(w)) ok = false;
  w.ok = false;
  if (!ok) text_printf(error, "Cannot write the NIfTI result file %s completely", path);
  return ok;
}

bool write_nifti_volume(const char *path, const NiftiGeometry &g, const NiftiIntent &intent, const float *values,
                        Text &error) {
  NiftiWriter w;
  if (!nifti_write_begin(w, path, g, intent, error)) return false;
  // The result can be ignored because a failure stays in w.ok, which nifti_write_end checks.
  nifti_write_values(w, values, static_cast<std::size_t>(g.dim[1] * g.dim[2] * g.dim[3]));
  return nifti_write_end(w, path, error);
}

}  // namespace torva
