// Recognising NIfTI files by content and reading one volume of one.
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nifti2_io.h"
#include "volumeio/volumeio.h"

namespace torva {

namespace {

constexpr int Nifti1Size = 348;
constexpr int Nifti2Size = 540;

// An open gzip-or-plain input closed on every path.
struct GzInput {
  gzFile f = nullptr;
  explicit GzInput(const char *path) : f(gzopen(path, "rb")) {}
  ~GzInput() {
    if (f) gzclose(f);
  }
  GzInput(const GzInput &) = delete;
  GzInput &operator=(const GzInput &) = delete;
};

// Reads up to n bytes; the count read, or -1 when the stream cannot be decoded.
long gz_read_all(gzFile f, void *buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = gzread(f, static_cast<char *>(buf) + got, static_cast<unsigned>(n - got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

bool size_field_is(const unsigned char *b, std::uint32_t want) {
  const std::uint32_t le = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  const std::uint32_t be = b[3] | (b[2] << 8) | (b[1] << 16) | (static_cast<std::uint32_t>(b[0]) << 24);
  return le == want || be == want;
}

bool accepted_type(int datatype) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_FLOAT32:
    case NIFTI_TYPE_FLOAT64:
      return true;
    default:
      return false;
  }
}

// Reads a stored integer of `size` bytes (2 or 8) at p, in the file's byte order.
long long stored_int(const unsigned char *p, int size, bool big_endian) {
  unsigned long long v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | p[big_endian ? i : size - 1 - i];
  if (size == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
  return static_cast<long long>(v);
}

// True when a header whose size field holds its version's size (348 or 540) stores it in the
// other byte order than little-endian.
bool header_big_endian(const unsigned char *b, int version) {
  const int header_size = version == 1 ? Nifti1Size : Nifti2Size;
  const std::uint32_t le = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return le != static_cast<std::uint32_t>(header_size);
}

// True when the header's dim[0] is 1..7 and dim[1..dim[0]] are positive. Checked on the raw
// bytes before the header is converted: the conversion indexes by dim[0] and a NIfTI-2 header
// with a negative dim[0] would send it outside the header.
bool dims_plausible(const unsigned char *b, int version) {
  const bool big_endian = header_big_endian(b, version);
  const int offset = version == 1 ? 40 : 16;
  const int size = version == 1 ? 2 : 8;
  const long long ndim = stored_int(b + offset, size, big_endian);
  if (ndim < 1 || ndim > 7) return false;
  for (long long d = 1; d <= ndim; ++d)
    if (stored_int(b + offset + d * size, size, big_endian) < 1) return false;
  return true;
}

// The stored datatype code (NIfTI-1 bytes 70-71, NIfTI-2 bytes 12-13).
int stored_datatype(const unsigned char *b, int version) {
  return static_cast<int>(stored_int(b + (version == 1 ? 70 : 12), 2, header_big_endian(b, version)));
}

// The stored vox_offset: a float32 at bytes 108-111 of a NIfTI-1 header, an int64 at bytes
// 168-175 of a NIfTI-2 header (exact in a double up to 2^53; beyond, only its size matters).
double stored_vox_offset(const unsigned char *b, int version) {
  const bool big_endian = header_big_endian(b, version);
  if (version == 2) return static_cast<double>(stored_int(b + 168, 8, big_endian));
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | b[108 + (big_endian ? i : 3 - i)];
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return static_cast<double>(v);
}

// The magic bytes of a header (4 of NIfTI-1's at 344, 8 of NIfTI-2's at 4) as printable text:
// other bytes as \xNN, a zero byte as \0.
void format_magic(Text &t, const unsigned char *p, int n) {
  Text one;
  t.assign(1, '\0');
  for (int i = 0; i < n; ++i) {
    if (p[i] == 0)
      text_printf(one, "\\0");
    else if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\')
      text_printf(one, "%c", p[i]);
    else
      text_printf(one, "\\x%02x", p[i]);
    t.pop_back();
    t.insert(t.end(), one.begin(), one.end());
  }
}

VolumeFormat classify(const unsigned char *b, long n) {
  if (n >= Nifti1Size && size_field_is(b, Nifti1Size) &&
      (std::memcmp(b + 344, "n+1", 4) == 0 || std::memcmp(b + 344, "ni1", 4) == 0))
    return VolumeFormat::Nifti1;
  if (n >= Nifti2Size && size_field_is(b, Nifti2Size) &&
      (std::memcmp(b + 4, "n+2\0\r\n\032\n", 8) == 0 || std::memcmp(b + 4, "ni2\0\r\n\032\n", 8) == 0))
    return VolumeFormat::Nifti2;
  // A header's size field and usable dims without its magic: a NIfTI header whose magic was
  // damaged. (A headerless volume starting with the bytes of 348 or 540 almost never has
  // such dims as well: its bytes 40-55 or 16-79 would have to hold a rank of 1 to 7 followed
  // by positive extents.)
  if (n >= Nifti1Size && size_field_is(b, Nifti1Size) && dims_plausible(b, 1)) return VolumeFormat::DamagedNifti;
  if (n >= Nifti2Size && size_field_is(b, Nifti2Size) && dims_plausible(b, 2)) return VolumeFormat::DamagedNifti;
  return VolumeFormat::Raw;
}

// The nifti_image of a header, freed on every path.
struct NimHolder {
  nifti_image *nim = nullptr;
  ~NimHolder() {
    if (nim) nifti_image_free(nim);
  }
};

void copy_geometry(const nifti_image &nim, NiftiGeometry &g) {
  for (int d = 0; d < 8; ++d) {
    g.dim[d] = nim.dim[d];
    g.pixdim[d] = nim.pixdim[d];
  }
  g.xyz_units = nim.xyz_units;
  g.time_units = nim.time_units;
  g.qform_code = nim.qform_code;
  g.sform_code = nim.sform_code;
  g.quatern_b = nim.quatern_b;
  g.quatern_c = nim.quatern_c;
  g.quatern_d = nim.quatern_d;
  g.qoffset_x = nim.qoffset_x;
  g.qoffset_y = nim.qoffset_y;
  g.qoffset_z = nim.qoffset_z;
  g.qfac = nim.qfac;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      g.qto_xyz[r][c] = nim.qto_xyz.m[r][c];
      g.sto_xyz[r][c] = nim.sto_xyz.m[r][c];
    }
}

template <typename T>
double stored_value(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

// One stored value, already in this machine's byte order, as a double (exact for every
// accepted type).
double decode(int datatype, const unsigned char *p) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8: return stored_value<std::uint8_t>(p);
    case NIFTI_TYPE_INT8: return stored_value<std::int8_t>(p);
    case NIFTI_TYPE_INT16: return stored_value<std::int16_t>(p);
    case NIFTI_TYPE_UINT16: return stored_value<std::uint16_t>(p);
    case NIFTI_TYPE_INT32: return stored_value<std::int32_t>(p);
    case NIFTI_TYPE_UINT32: return stored_value<std::uint32_t>(p);
    case NIFTI_TYPE_FLOAT32: return stored_value<float>(p);
    default: return stored_value<double>(p);
  }
}

void format_transform(Text &t, const double m[4][4]) {
  Text row;
  t.assign(1, '\0');
  for (int r = 0; r < 3; ++r) {
    text_printf(row, "%s[%g %g %g %g]", r ? " " : "", m[r][0], m[r][1], m[r][2], m[r][3]);
    t.pop_back();
    t.insert(t.end(), row.begin(), row.end());
  }
}

}  // namespace

namespace {

// True for a regular file. Nothing else is opened: opening a FIFO could wait for a writer
// forever, and a directory or a device holds no volume.
bool regular_file(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

VolumeFormat probe_volume(const char *path) {
  if (!exists(path)) return VolumeFormat::Missing;
  if (!regular_file(path)) return VolumeFormat::Raw;
  GzInput in(path);
  if (!in.f) return VolumeFormat::Missing;
  unsigned char b[Nifti2Size];
  const long n = gz_read_all(in.f, b, sizeof b);
  if (n < 0) return VolumeFormat::Raw;
  return classify(b, n);
}

void geometry_transform(const NiftiGeometry &g, double xform[4][4]) {
  const double(*m)[4] = g.sform_code != 0 ? g.sto_xyz : g.qto_xyz;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) xform[r][c] = m[r][c];
}

bool read_nifti_header(const char *path, NiftiHeader &hdr, Text &error) {
  hdr = NiftiHeader();
  unsigned char b[Nifti2Size];
  long n;
  {
    GzInput in(regular_file(path) ? path : "");
    if (!in.f) {
      text_printf(error, "Cannot open the NIfTI file %s", path);
      return false;
    }
    n = gz_read_all(in.f, b, sizeof b);
  }
  const VolumeFormat format = n < 0 ? VolumeFormat::Raw : classify(b, n);
  if (format == VolumeFormat::DamagedNifti) {
    const bool v1 = size_field_is(b, Nifti1Size);
    // The older ANALYZE 7.5 header has NIfTI-1's size and layout and zeros where the magic goes.
    if (v1 && std::memcmp(b + 344, "\0\0\0\0", 4) == 0) {
      text_printf(error,
                         "File %s has an ANALYZE 7.5 header (a NIfTI-1 header's size without its magic); torva "
                         "reads NIfTI-1 and NIfTI-2 files: convert it to NIfTI",
                         path);
      return false;
    }
    Text magic;
    format_magic(magic, v1 ? b + 344 : b + 4, v1 ? 4 : 8);
    text_printf(error,
                       "File %s has a damaged NIfTI header: its size field gives a NIfTI-%d header (%d bytes) "
                       "but its magic is \"%s\", not \"%s\" or \"%s\"",
                       path, v1 ? 1 : 2, v1 ? Nifti1Size : Nifti2Size, magic.data(),
                       v1 ? "n+1\\0" : "n+2\\0\\x0d\\x0a\\x1a\\x0a", v1 ? "ni1\\0" : "ni2\\0\\x0d\\x0a\\x1a\\x0a");
    return false;
  }
  if (format != VolumeFormat::Nifti1 && format != VolumeFormat::Nifti2) {
    text_printf(error, "File %s does not start with a NIfTI-1 or NIfTI-2 header", path);
    return false;
  }
  const int version = format == VolumeFormat::Nifti1 ? 1 : 2;

  if (!dims_plausible(b, version)) {
    text_printf(error, "NIfTI file %s has an invalid header (its dimensions cannot be used)", path);
    return false;
  }
  // The type and the data offset are checked on the stored bytes too: the conversion refuses
  // an unknown type without saying so, and turns a float vox_offset into an integer (which a
  // NaN or a value beyond 2^63 does not have).
  const int datatype = stored_datatype(b, version);
  if (!accepted_type(datatype)) {
    text_printf(error,
                       "NIfTI file %s holds values of type %s (code %d); torva reads uint8, int8, int16, "
                       "uint16, int32, uint32, float32 and float64",
                       path, nifti_datatype_string(datatype), datatype);
    return false;
  }
  const bool single = version == 1 ? std::memcmp(b + 344, "n+1", 4) == 0 : std::memcmp(b + 4, "n+2", 4) == 0;
  // A single file's values follow the header and its 4-byte extension flag.
  const double lowest = single ? (version == 1 ? Nifti1Size : Nifti2Size) + 4.0 : 0.0;
  const double vox_offset = stored_vox_offset(b, version);
  // A NIfTI-2 offset is an int64 already; the end of its data is checked below.
  if (!(vox_offset >= lowest) || (version == 1 && vox_offset >= 9223372036854775808.0)) {
    if (!(vox_offset >= lowest))
      text_printf(error,
                         "NIfTI file %s has an invalid header: vox_offset %.9g is %s (the values of %s start at "
                         "byte %.0f or later)",
                         path, vox_offset, std::isnan(vox_offset) ? "not a number" : "too small",
                         single ? "a single-file NIfTI" : "the data file of a pair", lowest);
    else
      text_printf(error,
                         "NIfTI file %s has an invalid header: vox_offset %.9g lies beyond the largest file offset",
                         path, vox_offset);
    return false;
  }

  // nifti_clib validates and byte-swaps the header; its own complaints stay quiet, the
  // refusal below names the file.
  nifti_set_debug_level(0);
  NimHolder holder;
  if (format == VolumeFormat::Nifti1) {
    nifti_1_header h;
    std::memcpy(&h, b, sizeof h);
    hdr.version = 1;
    hdr.pair = std::memcmp(b + 344, "ni1", 4) == 0;
    holder.nim = nifti_convert_n1hdr2nim(h, path);
  } else {
    nifti_2_header h;
    std::memcpy(&h, b, sizeof h);
    hdr.version = 2;
    hdr.pair = std::memcmp(b + 4, "ni2", 4) == 0;
    holder.nim = nifti_convert_n2hdr2nim(h, path);
  }
  nifti_image *nim = holder.nim;
  // Extents beyond dim[0] are 1 whatever the header stores there.
  long long ext[8] = {0, 1, 1, 1, 1, 1, 1, 1};
  bool valid = nim && nim->dim[0] >= 1 && nim->dim[0] <= 7;
  for (int d = 1; valid && d <= nim->dim[0]; ++d) {
    ext[d] = nim->dim[d];
    if (ext[d] < 1) valid = false;
  }
  if (!nim) {
    text_printf(error, "NIfTI file %s has an invalid header (nifti_clib cannot read it)", path);
    return false;
  }
  if (!valid) {
    text_printf(error, "NIfTI file %s has an invalid header (its dimensions cannot be used)", path);
    return false;
  }
  if (!accepted_type(nim->datatype)) {
    text_printf(error,
                       "NIfTI file %s holds values of type %s (code %d); torva reads uint8, int8, int16, "
                       "uint16, int32, uint32, float32 and float64",
                       path, nifti_datatype_string(nim->datatype), nim->datatype);
    return false;
  }
  if (ext[5] > 1 || ext[6] > 1 || ext[7] > 1) {
    text_printf(error,
                       "NIfTI file %s has dims %lld x %lld x %lld x %lld x %lld x %lld x %lld; torva reads "
                       "3-D volumes and the volumes of a 4-D series",
                       path, ext[1], ext[2], ext[3], ext[4], ext[5], ext[6], ext[7]);
    return false;
  }

  hdr.nx = ext[1];
  hdr.ny = ext[2];
  hdr.nz = ext[3];
  hdr.nvol = ext[4];
  hdr.ndim = static_cast<int>(nim->dim[0]);
  hdr.datatype = nim->datatype;
  hdr.nbyper = nim->nbyper;
  hdr.swapped = nim->byteorder != nifti_short_order();
  hdr.slope = nim->scl_slope;
  hdr.inter = nim->scl_inter;
  hdr.data_offset = nim->iname_offset;
  copy_geometry(*nim, hdr.geometry);
  // Every volume the header promises must start and end within the largest file offset, so
  // that no offset computed from a volume number (a list entry's selector) can overflow.
  long long data_end = 0;
  if (__builtin_mul_overflow(hdr.nx, hdr.ny, &data_end) || __builtin_mul_overflow(data_end, hdr.nz, &data_end) ||
      __builtin_mul_overflow(data_end, hdr.nvol, &data_end) ||
      __builtin_mul_overflow(data_end, static_cast<long long>(hdr.nbyper), &data_end) ||
      __builtin_add_overflow(data_end, hdr.data_offset, &data_end)) {
    text_printf(error,
                       "NIfTI file %s has an invalid header: %lld volume%s of %lld x %lld x %lld values of %d "
                       "bytes from byte %lld reach beyond the largest file offset",
                       path, hdr.nvol, hdr.nvol == 1 ? "" : "s", hdr.nx, hdr.ny, hdr.nz, hdr.nbyper,
                       hdr.data_offset);
    return false;
  }

  const char *data = path;
  if (hdr.pair) {
    data = nim->iname;
    const bool usable = data && regular_file(data);
    GzInput probe(usable ? data : "");
    if (!usable || !probe.f) {
      text_printf(error, "NIfTI header %s names a separate data file, which cannot be opened (%s)",
                         path, data ? data : "no .img file beside it");
      return false;
    }
  }
  hdr.data_path.assign(data, data + std::strlen(data) + 1);
  return true;
}

bool read_nifti_volume(const NiftiHeader &hdr, long long vol, float ***volume, Text &error, long long first,
                       long long last) {
  const char *path = hdr.data_path.data();
  if (vol < 0 || vol >= hdr.nvol) {
    text_printf(error, "NIfTI file %s holds %lld volume%s; volume %lld does not exist", path,
                       hdr.nvol, hdr.nvol == 1 ? "" : "s", vol);
    return false;
  }
  if (last < 0 || last > hdr.nz - 1) last = hdr.nz - 1;
  if (first < 0) first = 0;
  GzInput in(path);
  if (!in.f) {
    text_printf(error, "Cannot open the NIfTI data file %s", path);
    return false;
  }
  const long long count = hdr.nx * hdr.ny * hdr.nz;
  const long long start = hdr.data_offset + vol * count * hdr.nbyper;
  if (gzseek(in.f, static_cast<z_off_t>(start), SEEK_SET) != static_cast<z_off_t>(start)) {
    text_printf(error, "NIfTI file %s ends before volume %lld (offset %lld)", path, vol, start);
    return false;
  }
  if (last < first) return true;

  // The slices first..last: their values follow `skipped` values of the volume (a gzipped
  // file is decoded through them).
  const bool scaled = hdr.slope != 0.0 && std::isfinite(hdr.slope);
  const std::size_t block_values = static_cast<std::size_t>(65536 / hdr.nbyper);
  const long long skipped = first * hdr.nx * hdr.ny;
  const long long wanted = (last - first + 1) * hdr.nx * hdr.ny;
  // Data that end early are reported as a read of the whole volume in blocks from its start
  // would find them: the values of the complete blocks before the end.
  auto ends_early = [&](long long present) {
    const long long done = present / static_cast<long long>(block_values) * static_cast<long long>(block_values);
    text_printf(error, "NIfTI file %s ends inside volume %lld (%lld of %lld values present)", path, vol,
                       done, count);
    return false;
  };
  if (skipped > 0) {
    const long long at = start + skipped * hdr.nbyper;
    if (gzseek(in.f, static_cast<z_off_t>(at), SEEK_SET) != static_cast<z_off_t>(at)) return ends_early(skipped);
  }
  Text block(block_values * static_cast<std::size_t>(hdr.nbyper));
  long long i = 0, j = 0, k = first;
  for (long long done = 0; done < wanted;) {
    const long long want = wanted - done < static_cast<long long>(block_values) ? wanted - done
                                                                              : static_cast<long long>(block_values);
    const std::size_t bytes = static_cast<std::size_t>(want) * static_cast<std::size_t>(hdr.nbyper);
    const long got = gz_read_all(in.f, block.data(), bytes);
    if (got != static_cast<long>(bytes)) return ends_early(skipped + done + (got > 0 ? got / hdr.nbyper : 0));
    if (hdr.swapped && hdr.nbyper > 1) nifti_swap_Nbytes(want, hdr.nbyper, block.data());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(block.data());
    for (long long v = 0; v < want; ++v, p += hdr.nbyper) {
      const double x = decode(hdr.datatype, p);
      volume[k][j][i] = scaled ? static_cast<float>(x * hdr.slope + hdr.inter) : static_cast<float>(x);
      if (++i == hdr.nx) {
        i = 0;
        if (++j == hdr.ny) {
          j = 0;
          ++k;
        }
      }
    }
    done += want;
  }
  return true;
}

bool select_nifti_volume(const char *path, const NiftiHeader &hdr, int VolDim1, int VolDim2,
                         int VolDim3, long long selector, long long &vol, Text &error) {
  if (hdr.nx != VolDim2 || hdr.ny != VolDim1 || hdr.nz != VolDim3) {
    text_printf(error,
                       "NIfTI image %s has dims %lld x %lld x %lld; the arguments give %d x %d x %d "
                       "(NIfTI order: VolDim2 x VolDim1 x VolDim3)",
                       path, hdr.nx, hdr.ny, hdr.nz, VolDim2, VolDim1, VolDim3);
    return false;
  }
  if (selector < 0 && hdr.nvol > 1) {
    text_printf(error,
                       "NIfTI image %s holds %lld volumes; list one of them as %s[k], k = 0..%lld",
                       path, hdr.nvol, path, hdr.nvol - 1);
    return false;
  }
  if (selector >= hdr.nvol) {
    text_printf(error, "NIfTI image %s holds %lld volume%s; the selector [%lld] is beyond the last, [%lld]",
                       path, hdr.nvol, hdr.nvol == 1 ? "" : "s", selector, hdr.nvol - 1);
    return false;
  }
  vol = selector < 0 ? 0 : selector;
  return true;
}

bool same_grid(const char *path, const NiftiHeader &a, const char *ref_path, const NiftiHeader &b,
               Text &error) {
  double ta[4][4], tb[4][4];
  geometry_transform(a.geometry, ta);
  geometry_transform(b.geometry, tb);
  bool same = a.nx == b.nx && a.ny == b.ny && a.nz == b.nz;
  for (int r = 0; r < 4 && same; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(std::fabs(ta[r][c] - tb[r][c]) <= GridTolerance)) same = false;
  if (same) return true;
  Text fa, fb;
  format_transform(fa, ta);
  format_transform(fb, tb);
  text_printf(error,
                     "NIfTI image %s is not on the grid of %s: dims %lld x %lld x %lld, voxel-to-world %s; "
                     "%s has dims %lld x %lld x %lld, voxel-to-world %s (torva does not resample; "
                     "transforms must agree within %g mm)",
                     path, ref_path, a.nx, a.ny, a.nz, fa.data(), ref_path, b.nx, b.ny, b.nz, fb.data(),
                     GridTolerance);
  return false;
}

void split_volume_selector(const char *entry, std::size_t &path_end, long long &selector) {
  const std::size_t len = std::strlen(entry);
  path_end = len;
  selector = -1;
  if (len < 4 || entry[len - 1] != ']') return;
  std::size_t open = len - 2;
  while (open > 0 && entry[open] >= '0' && entry[open] <= '9') --open;
  if (entry[open] != '[' || open == len - 2 || open == 0 || len - 2 - open > 18) return;
  if (exists(entry)) return;
  Text base(entry, entry + open);
  base.push_back('\0');
  if (!exists(base.data())) return;
  path_end = open;
  selector = std::strtoll(entry + open + 1, nullptr, 10);
}

}  // namespace torva
