// Float32 NIfTI-1 result volumes with a reference image's geometry.
#include <cstdlib>
#include <cstring>

#include "nifti2_io.h"
#include "volumeio/volumeio.h"

namespace torva {

static_assert(IntentNone == NIFTI_INTENT_NONE && IntentChiSquare == NIFTI_INTENT_CHISQ &&
                  IntentLog10P == NIFTI_INTENT_LOG10PVAL && IntentEstimate == NIFTI_INTENT_ESTIMATE,
              "intent codes");

namespace {

// The header nifti_clib writes, filled from the geometry; data stay with the caller.
nifti_image *result_image(const char *path, const NiftiGeometry &g, const NiftiIntent &intent) {
  const int64_t dims[8] = {3, g.dim[1], g.dim[2], g.dim[3], 1, 1, 1, 1};
  nifti_image *nim = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 0);
  if (!nim) return nullptr;
  for (int d = 1; d <= 3; ++d) nim->pixdim[d] = g.pixdim[d];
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
  nim->scl_slope = 0.0;
  nim->scl_inter = 0.0;
  nim->intent_code = intent.code;
  nim->intent_p1 = intent.p1;
  std::strncpy(nim->descrip, intent.description, sizeof nim->descrip - 1);
  nim->descrip[sizeof nim->descrip - 1] = '\0';

  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  std::free(nim->fname);
  std::free(nim->iname);
  nim->fname = nifti_strdup(path);
  nim->iname = nifti_strdup(path);
  nim->iname_offset = 352;
  nim->byteorder = nifti_short_order();
  return nim;
}

}  // namespace

NiftiWriter::~NiftiWriter() {
  if (file) {
    znzFile f = static_cast<znzFile>(file);
    znzclose(f);
    file = nullptr;
  }
}

bool nifti_write_begin(NiftiWriter &w, const char *path, const NiftiGeometry &g, const NiftiIntent &intent,
                       VolumeText &error) {
  nifti_set_debug_level(0);
  nifti_image *nim = result_image(path, g, intent);
  znzFile f = nim ? nifti_image_write_hdr_img(nim, 2, "wb") : nullptr;  // header only, left open
  if (nim) nifti_image_free(nim);
  if (znz_isnull(f)) {
    volume_text_printf(error, "Cannot create the NIfTI result file %s", path);
    return false;
  }
  w.file = f;
  w.expected = g.dim[1] * g.dim[2] * g.dim[3];
  w.ok = true;
  return true;
}

bool nifti_write_values(NiftiWriter &w, const float *values, std::size_t n) {
  if (!w.ok || !w.file || static_cast<long long>(n) > w.expected) {
    w.ok = false;
    return false;
  }
  // Result volumes are stored in this machine's byte order, which the header records.
  if (znzwrite(values, sizeof(float), n, static_cast<znzFile>(w.file)) != n) w.ok = false;
  w.expected -= static_cast<long long>(n);
  return w.ok;
}

bool nifti_write_end(NiftiWriter &w, const char *path, VolumeText &error) {
  bool ok = w.ok && w.expected == 0;
  if (w.file) {
    znzFile f = static_cast<znzFile>(w.file);
    w.file = nullptr;
    if (Xznzclose(&f) != 0) ok = false;
  } else {
    ok = false;
  }
  w.ok = false;
  if (!ok) volume_text_printf(error, "Cannot write the NIfTI result file %s completely", path);
  return ok;
}

bool write_nifti_volume(const char *path, const NiftiGeometry &g, const NiftiIntent &intent, const float *values,
                        VolumeText &error) {
  NiftiWriter w;
  if (!nifti_write_begin(w, path, g, intent, error)) return false;
  nifti_write_values(w, values, static_cast<std::size_t>(g.dim[1] * g.dim[2] * g.dim[3]));
  return nifti_write_end(w, path, error);
}

}  // namespace torva
