// NIfTI-1 and NIfTI-2 volumes: recognition by content, reading one 3-D volume into torva's
// grid, and writing float32 result volumes with a reference image's geometry.
//
// Grid correspondence: NIfTI's first axis i is torva's fastest axis (VolDim2), j is VolDim1
// and k is VolDim3 (slowest). NIfTI stores i fastest, then j, then k, so a volume's values
// come in torva's scan order and fill volume[k][j][i].
//
// Nothing here stops a run or prints: every refusal is returned as false together with a
// one-line message naming the file, and the caller decides how to stop. Messages are
// growable text (Text, zero-terminated once set).
#ifndef TORVA_VOLUMEIO_VOLUMEIO_H
#define TORVA_VOLUMEIO_VOLUMEIO_H

#include <cstddef>
#include <vector>

#include "text/text.h"

namespace torva {

// What the first bytes of a file say it is.
enum class VolumeFormat {
  Missing,  // the file cannot be opened
  Raw,      // not a NIfTI header: a headerless volume (the caller judges its size)
  Nifti1,   // sizeof_hdr 348 (either byte order) and magic "n+1" or "ni1"
  Nifti2,   // sizeof_hdr 540 (either byte order) and magic "n+2" or "ni2"
  DamagedNifti,  // sizeof_hdr 348 or 540 and a usable dim[] in that header's place, but
                 // neither magic: read_nifti_header refuses it, naming the magic found
};

// Reads at most the first 540 bytes of path (through gzip when the content is gzip) and
// classifies them. A gzip stream that cannot be decoded is Raw. Never looks at the name.
// Only a regular file is opened: anything else that exists (a directory, a FIFO, a
// device) is Raw, for the raw reader to refuse.
VolumeFormat probe_volume(const char *path);

// Geometry a result volume copies from its reference image.
struct NiftiGeometry {
  long long dim[8] = {0, 1, 1, 1, 1, 1, 1, 1};  // NIfTI dim[]; dim[1..3] = nx, ny, nz
  double pixdim[8] = {0, 1, 1, 1, 1, 1, 1, 1};  // pixdim[0] = qfac; pixdim[1..3] voxel sizes
  int xyz_units = 0, time_units = 0;            // NIFTI_UNITS_* codes
  int qform_code = 0, sform_code = 0;           // NIFTI_XFORM_* codes
  double quatern_b = 0, quatern_c = 0, quatern_d = 0;  // qform rotation
  double qoffset_x = 0, qoffset_y = 0, qoffset_z = 0;  // qform shift, mm
  double qfac = 1;                              // +1 or -1
  double qto_xyz[4][4] = {};                    // qform as a matrix (pixdim diagonal when code 0)
  double sto_xyz[4][4] = {};                    // sform rows (srow_x, srow_y, srow_z, 0 0 0 1)
};

// The voxel-to-world transform a reader compares: the sform when its code is non-zero,
// else the qform. Row-major, maps (i, j, k, 1) to (x, y, z, 1) in the file's units.
void geometry_transform(const NiftiGeometry &g, double xform[4][4]);

// A NIfTI file's header as far as reading and comparing need it.
struct NiftiHeader {
  int version = 0;              // 1 or 2
  bool pair = false;            // header and data in separate files (.hdr/.img)
  long long nx = 0, ny = 0, nz = 0;  // i, j, k extents (a missing dimension is 1)
  long long nvol = 0;           // volumes: dim[4] (1 for a 3-D file)
  int ndim = 0;                 // dim[0]
  int datatype = 0;             // NIFTI_TYPE_* code
  int nbyper = 0;               // bytes per stored value
  bool swapped = false;         // stored in the other byte order
  double slope = 0, inter = 0;  // scl_slope, scl_inter as stored
  long long data_offset = 0;    // offset of the first value in the data file
  Text data_path;               // file holding the values (path itself unless a pair)
  NiftiGeometry geometry;
};

// Reads the header of a file probe_volume called Nifti1 or Nifti2 through nifti_clib (which
// swaps a header of the other byte order). Extents beyond dim[0] count as 1. Refuses a
// damaged header (DamagedNifti), a header nifti_clib cannot convert or whose dims cannot be
// used (dim[0] outside 1..7, an extent below 1), a data type other than uint8, int8, int16,
// uint16, int32, uint32, float32 and float64 (naming the type and its code), a vox_offset that
// is not a number, below the end of the header and its extension flag in a single file (352
// in NIfTI-1, 544 in NIfTI-2), negative in a pair or beyond 2^63 (naming the value), volumes
// that would reach beyond the largest file offset (every volume number below nvol therefore
// has an offset that fits in 64 bits), an extent above 1 beyond the fourth, and a pair whose
// data file cannot be opened.
bool read_nifti_header(const char *path, NiftiHeader &hdr, Text &error);

// Fills volume[k][j][i] (k < hdr.nz, j < hdr.ny, i < hdr.nx) with volume number vol
// (0-based) of the file, each value converted to float as read: v' = v * slope + inter
// in double, narrowed to float, when slope is non-zero and finite, else v as float.
// A value that is not finite stays so. The data are decoded a block at a time: no more
// than 64 KiB of stored values are held beside the caller's buffer. Refuses a vol out of
// range and data that end early (a short or damaged file). With last >= 0 only slices
// first..last (k) are filled and read (a gzipped file is decoded through the slices before
// them); data that end early within them are reported with the count of values a read of the
// whole volume reports.
bool read_nifti_volume(const NiftiHeader &hdr, long long vol, float ***volume, Text &error,
                       long long first = 0, long long last = -1);

// Chooses the volume of hdr that stands for one grid of VolDim1 x VolDim2 x VolDim3
// (NIfTI order: nx = VolDim2, ny = VolDim1, nz = VolDim3). selector is the list entry's
// [k] or -1. Refuses other dims (naming both in NIfTI order), a file of several volumes
// without a selector, and a selector beyond the last volume (naming the volume count).
bool select_nifti_volume(const char *path, const NiftiHeader &hdr, int VolDim1, int VolDim2,
                         int VolDim3, long long selector, long long &vol, Text &error);

// Largest allowed difference, per element, of two grids' voxel-to-world transforms (mm).
constexpr double GridTolerance = 1e-3;

// True when a and b have the same nx, ny, nz and transforms (geometry_transform) that
// differ by at most GridTolerance in every element. Otherwise the message names path (the
// file that differs), ref_path and both transforms.
bool same_grid(const char *path, const NiftiHeader &a, const char *ref_path,
               const NiftiHeader &b, Text &error);

// Splits an image-list entry "path[k]" (k decimal digits, 0-based) when nothing of the
// entry's whole name exists and path does: sets selector = k and path_end to
// the length of path. Otherwise selector = -1 and path_end = strlen(entry).
void split_volume_selector(const char *entry, std::size_t &path_end, long long &selector);

// A float32 NIfTI-1 result volume written as it is produced. The file name decides the
// compression (".nii.gz" is gzip). The value count is nx * ny * nz of the geometry.
struct NiftiWriter {
  void *file = nullptr;      // open stream between begin and end: gzFile or FILE *
  bool compressed = false;   // file is a gzFile
  long long expected = 0;    // values still to come
  bool ok = false;           // every write so far complete
  NiftiWriter() = default;
  NiftiWriter(const NiftiWriter &) = delete;
  NiftiWriter &operator=(const NiftiWriter &) = delete;
  ~NiftiWriter();            // closes a file left open (after a stop); the file is incomplete
};

// The NIFTI_INTENT_* codes of torva's result volumes.
enum NiftiIntentCode { IntentNone = 0, IntentChiSquare = 6, IntentLog10P = 24, IntentEstimate = 1001 };

// Intent of a result volume: the NIFTI_INTENT_* code, its first parameter, and a
// description (at most 79 characters are stored).
struct NiftiIntent {
  int code = 0;
  double p1 = 0;
  const char *description = "";
};

// Starts a single-file NIfTI-1 volume on fd, a descriptor open for writing that the writer
// takes over (closed by nifti_write_end or the destructor, on a failure here at once): the
// geometry's 3-D grid (dim[0] = 3), pixdim, units, qform and sform, datatype float32,
// scl_slope 0 and the intent, data from byte 352. path is the volume's name, which decides
// the compression (a name ending in ".gz" is gzip) and names it in messages; the file on fd
// may stand under another name until it is complete. False when it cannot be started.
bool nifti_write_begin(NiftiWriter &w, int fd, const char *path, const NiftiGeometry &g,
                       const NiftiIntent &intent, Text &error);
// The same on path itself, created or emptied.
bool nifti_write_begin(NiftiWriter &w, const char *path, const NiftiGeometry &g,
                       const NiftiIntent &intent, Text &error);
// Appends n values in scan order. False once any write has failed or too many values come.
bool nifti_write_values(NiftiWriter &w, const float *values, std::size_t n);
// Closes the file; true only when every value arrived and every byte was written.
bool nifti_write_end(NiftiWriter &w, const char *path, Text &error);

// begin + values + end for a whole volume held in memory.
bool write_nifti_volume(const char *path, const NiftiGeometry &g, const NiftiIntent &intent,
                        const float *values, Text &error);

}  // namespace torva

#endif
