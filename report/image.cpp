// Pixels of the report: colour map, montages, colour bar, PNG and base64 encoding.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "report/report.h"

namespace torva {

// Turns voxel maps into PNG images. The slice list and zoom fix a montage's shape, each voxel is
// coloured by shade over its grey underlay and drawn as a square block, and the pixels then go
// through libpng. report_encode_map takes this path with the settings stored in a page, and
// report_memory uses the same layout and shape to estimate sizes without drawing. The colour bar
// shares shade with the maps, so both show a value in the same colours. PNG data travels either as
// a PngBlock in malloc memory or as a byte vector, which base64 turns into text for embedding.
void viridis(double t, unsigned char rgb[3]) {
  // The negated test also catches NaN, which compares false with everything, so t is in 0 to 1
  // from here on.
  if (!(t > 0.0)) t = 0.0;
  if (t > 1.0) t = 1.0;
  // Degree-6 polynomial fit of the viridis map per channel (error below 1/255 of a level).
  static const double c[7][3] = {
      {0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
      {0.1050930431085774, 1.404613529898575, 1.384590162594685},
      {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
      {-4.634230498983486, -5.799100973351585, -19.33244095627987},
      {6.228269936347081, 14.17993336680509, 56.69055260068105},
      {4.776384997670288, -13.74514537774601, -65.35303263337234},
      {-5.435455855934631, 4.645852612178535, 26.3124352495832},
  };
  // Horner evaluation from the highest power down. At t = 0 just the constant row is left, giving
  // 255 * 0.2777 = 70.8 for red and the colour (71, 1, 85) overall. The clamp keeps small
  // overshoots of the fit from wrapping in the byte.
  for (int ch = 0; ch < 3; ++ch) {
    double v = c[6][ch];
    for (int d = 5; d >= 0; --d) v = c[d][ch] + t * v;
    v = std::min(1.0, std::max(0.0, v));
    rgb[ch] = static_cast<unsigned char>(std::lround(255.0 * v));
  }
}

namespace {

// rgb (width x height pixels, 3 bytes each, rows top to bottom) as a PNG in a malloc block
// sized for the largest PNG such an image can give, so that libpng compresses it once.
bool encode_png_block(const unsigned char *rgb, int width, int height, PngBlock &png) {
  // Cleared first, so a failing call leaves no earlier image behind. The dimensions are set after
  // success alone.
  png.clear();
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(width);
  info.height = static_cast<png_uint_32>(height);
  info.format = PNG_FORMAT_RGB;
  // The maps are flat areas of a few colours: libpng's fast setting (a fast zlib level, no
  // row filters) packs them within about a tenth of its default size, in a fraction of the time.
  info.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(info);
  png.bytes = static_cast<unsigned char *>(std::malloc(size));
  if (!png.bytes) return false;
  // size goes in as the capacity and comes back as the number of bytes written. The row stride of
  // 0 tells libpng that the rows are packed without padding.
  if (!png_image_write_to_memory(&info, png.bytes, &size, 0, rgb, 0, nullptr)) {
    png.clear();
    return false;
  }
  png.size = size;
  png.width = width;
  png.height = height;
  return true;
}

}  // namespace

// Copies the encoded block into a vector. On failure png keeps its former contents.
bool encode_png(const RgbImage &image, std::vector<unsigned char> &png) {
  PngBlock block;
  if (!encode_png_block(image.rgb.data(), image.width, image.height, block)) return false;
  png.assign(block.bytes, block.bytes + block.size);
  return true;
}

// Packs three bytes into 24 bits and emits them as four 6-bit digits, most significant first.
// Missing bytes at the end count as zero and their digits become '='. The single byte 0x4D gives v
// = 0x4D0000, digits 19 and 16, and so "TQ==".
void base64(const unsigned char *bytes, std::size_t n, Text &out) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  // Four characters for each started group of three, plus the terminator: n = 4 reserves 4 * 2 + 1
  // = 9.
  out.reserve(4 * ((n + 2) / 3) + 1);
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = (static_cast<unsigned>(bytes[i]) << 16) |
                       (i + 1 < n ? static_cast<unsigned>(bytes[i + 1]) << 8 : 0u) |
                       (i + 2 < n ? static_cast<unsigned>(bytes[i + 2]) : 0u);
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? digits[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? digits[v & 63] : '=');
  }
  // The terminator counts in out.size(), so even empty input leaves a Text that is not empty().
  out.push_back('\0');
}

// Scales the finite voxels linearly to greys 20 to 200. Voxels that are not finite stay at 0,
// darker than any finite one, and do not affect the range.
void report_underlay(const float *volume, const ReportGrid &grid, std::vector<unsigned char> &grey) {
  const std::size_t n = static_cast<std::size_t>(grid.nx) * grid.ny * grid.nz;
  double lo = 0.0, hi = 0.0;
  bool any = false;
  for (std::size_t v = 0; v < n; ++v)
    if (std::isfinite(volume[v])) {
      if (!any || volume[v] < lo) lo = volume[v];
      if (!any || volume[v] > hi) hi = volume[v];
      any = true;
    }
  grey.assign(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    if (!std::isfinite(volume[v])) continue;
    // A constant volume has no range to divide by and gets the middle grey, 20 + 180 * 0.5 = 110.
    const double t = hi > lo ? (volume[v] - lo) / (hi - lo) : 0.5;
    grey[v] = static_cast<unsigned char>(std::lround(20.0 + 180.0 * t));
  }
}

namespace {

// Colour of one map value over a grey level.
void shade(float value, unsigned char grey, const MapStyle &style, unsigned char *px) {
  if (value == 0.0f && !std::signbit(value)) {
    px[0] = px[1] = px[2] = grey;
    return;
  }
  unsigned char c[3];
  // NaN takes the lowest colour, and since it also fails the threshold test below, it is drawn
  // blended. Values above display_max share the top colour through the clamp in viridis.
  viridis(std::isnan(value) ? 0.0 : value / style.display_max, c);
  if (static_cast<double>(value) >= style.threshold) {
    std::memcpy(px, c, 3);
  } else {
    for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<unsigned char>((c[ch] + grey + 1) / 2);
  }
}

}  // namespace

// Picks at most `most` slices, evenly spread and including the first and last. With nz = 60 and
// most = 24 the spacing is 59 / 23 = 2.57, giving 0, 3, 5 and so on up to 59. The spacing is above
// 1 whenever this branch runs, so no slice repeats.
std::vector<int> montage_slices(int nz, int most) {
  std::vector<int> slices;
  if (nz <= most) {
    for (int k = 0; k < nz; ++k) slices.push_back(k);
    return slices;
  }
  // With a single slice the spacing formula would divide by zero, so slice 0 is taken. A limit of
  // zero or less gives an empty list.
  if (most < 2) return std::vector<int>(most > 0 ? 1 : 0, 0);
  for (int s = 0; s < most; ++s)
    slices.push_back(static_cast<int>(std::lround(static_cast<double>(s) * (nz - 1) / (most - 1))));
  return slices;
}

namespace {

// Pixels of a montage (see render_montage).
struct MontageShape {
  int cols = 1, cell_w = 0, cell_h = 0, width = 0, height = 0;
};
constexpr int MontageGap = 2;

// A gap surrounds every cell, hence one more gap than cells in each direction. For 24 slices of 64
// x 64 at zoom 2 in 4 columns there are 6 rows, so the width is 4 * 128 + 5 * 2 = 522 and the
// height 6 * 128 + 7 * 2 = 782. An empty slice list still gives one blank cell, so the image never
// has zero columns or rows of cells.
MontageShape montage_shape(const ReportGrid &grid, std::size_t slices, int zoom, int columns) {
  const int count = static_cast<int>(slices);
  MontageShape m;
  m.cols = std::max(1, std::min(columns, count));
  const int rows = std::max(1, (count + m.cols - 1) / m.cols);
  m.cell_w = grid.nx * zoom;
  m.cell_h = grid.ny * zoom;
  m.width = m.cols * m.cell_w + (m.cols + 1) * MontageGap;
  m.height = rows * m.cell_h + (rows + 1) * MontageGap;
  return m;
}

// Draws the montage into rgb (m.width x m.height pixels, allocated by the caller).
void draw_montage(const float *map, const unsigned char *underlay_grey, const ReportGrid &grid,
                  const std::vector<int> &slices, const MapStyle &style, int zoom, const MontageShape &m,
                  unsigned char *rgb) {
  // Fills everything with dark grey, which stays visible in the gaps and in unused cells of the
  // last row. It also initialises the buffer, which report_encode_map passes in straight from
  // malloc.
  std::memset(rgb, 16, static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height) * 3);
  const int count = static_cast<int>(slices.size());
  for (int n = 0; n < count; ++n) {
    const int k = slices[static_cast<std::size_t>(n)];
    const int x0 = MontageGap + (n % m.cols) * (m.cell_w + MontageGap);
    const int y0 = MontageGap + (n / m.cols) * (m.cell_h + MontageGap);
    for (int j = 0; j < grid.ny; ++j)
      for (int i = 0; i < grid.nx; ++i) {
        // Voxels are stored with i fastest, then j, then k. Both map and underlay_grey use this
        // order, and each entry of slices must be below grid.nz.
        const std::size_t v = (static_cast<std::size_t>(k) * grid.ny + j) * grid.nx + i;
        unsigned char px[3];
        shade(map[v], underlay_grey[v], style, px);
        // j grows upwards on the page.
        const int top = y0 + (grid.ny - 1 - j) * zoom;
        for (int dy = 0; dy < zoom; ++dy) {
          unsigned char *row = rgb + (static_cast<std::size_t>(top + dy) * m.width + x0 + i * zoom) * 3;
          for (int dx = 0; dx < zoom; ++dx) std::memcpy(row + 3 * dx, px, 3);
        }
      }
  }
}

}  // namespace

// m must come from the same grid, slice count and zoom as the drawing, since draw_montage does no
// bounds checks. Computing it once here sizes the buffer and places the cells alike.
void render_montage(const float *map, const unsigned char *underlay_grey, const ReportGrid &grid,
                    const std::vector<int> &slices, const MapStyle &style, int zoom, int columns,
                    RgbImage &out) {
  const MontageShape m = montage_shape(grid, slices.size(), zoom, columns);
  out.width = m.width;
  out.height = m.height;
  out.rgb.resize(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height) * 3);
  draw_montage(map, underlay_grey, grid, slices, style, zoom, m, out.rgb.data());
}

// Draws and encodes one map with the page's grid, slices and style, so report_begin must have
// filled the page. The page is only read.
bool report_encode_map(const ReportPage &page, const float *map, PngBlock &png) {
  const MontageShape m = montage_shape(page.grid, page.slices.size(), page.zoom, page.columns);
  // A malloc failure becomes a false return here, where a vector would throw. The raw pixels live
  // until encoding ends and are then freed whether it worked or not.
  unsigned char *rgb = static_cast<unsigned char *>(
      std::malloc(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height) * 3));
  if (!rgb) {
    png.clear();
    return false;
  }
  draw_montage(map, page.underlay_grey.data(), page.grid, page.slices, page.style, page.zoom, m, rgb);
  const bool ok = encode_png_block(rgb, m.width, m.height, png);
  std::free(rgb);
  return ok;
}

// Goes through report_layout and montage_shape like the real drawing, so a change to either
// carries over to the estimate.
ReportMemory report_memory(const ReportGrid &grid) {
  const ReportLayout l = report_layout(grid);
  const MontageShape m = montage_shape(grid, l.slices.size(), l.zoom, l.columns);
  // Multiplied as double, because the byte count of a large montage could overflow int.
  const double pixels = static_cast<double>(m.width) * m.height * 3.0;
  // zlib's deflate state at the default window and memory level (about 256 KiB) and libpng's
  // rows beside it.
  constexpr double CompressorBytes = 280.0 * 1024.0;
  ReportMemory r;
  // One byte per voxel, the size of the grey underlay the page keeps.
  r.page = static_cast<double>(grid.nx) * grid.ny * grid.nz;
  r.pixels = pixels;
  r.compressor = CompressorBytes;
  r.png = pixels / 8.0;
  return r;
}

// Draws value 0 at the left edge to display_max at the right. The width must be at least 2, as
// positions are divided by width - 1.
void render_colour_bar(const MapStyle &style, int width, int height, RgbImage &out) {
  out.width = width;
  out.height = height;
  out.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  // With threshold 5, display_max 10 and width 520 this is 259.5, rounded to column 260; the white
  // line covers columns 260 and 261.
  const int mark = static_cast<int>(std::lround(style.threshold / style.display_max * (width - 1)));
  for (int x = 0; x < width; ++x) {
    const double value = style.display_max * x / (width - 1);
    unsigned char px[3];
    // Below the threshold the bar shows the colours as drawn over a mid-grey underlay.
    shade(static_cast<float>(value == 0.0 ? -0.0 : value), 110, style, px);
    if (x == mark || x == mark + 1) px[0] = px[1] = px[2] = 255;
    for (int y = 0; y < height; ++y) std::memcpy(out.rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3, px, 3);
  }
}

}  // namespace torva

namespace torva {

// Draws a histogram of the finite values with a red line at mark. Without any finite value the
// image stays white but is still encoded, and the call succeeds. Widths of at least 80 leave every
// bar at least one pixel column.
bool report_encode_histogram(const float *values, int n, double mark, int width, int height, PngBlock &png) {
  png.clear();
  constexpr int Bars = 40;
  double low = HUGE_VAL, high = -HUGE_VAL;
  for (int i = 0; i < n; ++i)
    if (std::isfinite(values[i])) {
      low = std::fmin(low, values[i]);
      high = std::fmax(high, values[i]);
    }
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 255);
  const auto put = [&](int x, int y, const unsigned char c[3]) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::memcpy(image.rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3, c, 3);
  };
  const double span = high - low;
  // The infinite starting values make this false when no finite value was found. Inside, the
  // highest count is therefore at least 1 and can be divided by.
  if (low <= high) {
    std::vector<long> count(Bars, 0);
    for (int i = 0; i < n; ++i)
      if (std::isfinite(values[i])) {
        // The largest value lands on index 40 and is clamped into the last bar. With a range of 0
        // to 10, the value 2.5 goes to bar 10. If all values are equal they share bar 0.
        int b = span > 0.0 ? static_cast<int>((values[i] - low) / span * Bars) : 0;
        count[static_cast<std::size_t>(std::min(Bars - 1, std::max(0, b)))] += 1;
      }
    const long most = *std::max_element(count.begin(), count.end());
    const unsigned char bar[3] = {80, 80, 80};
    for (int b = 0; b < Bars; ++b) {
      // The last column of each bar is left white as a separator: at width 400 bar 0 fills columns
      // 0 to 8.
      const int x0 = b * width / Bars, x1 = (b + 1) * width / Bars - 1;
      const int top = height - static_cast<int>(std::lround(static_cast<double>(count[static_cast<std::size_t>(b)]) /
                                                           static_cast<double>(most) * height));
      for (int x = x0; x < x1; ++x)
        for (int y = top; y < height; ++y) put(x, y, bar);
    }
    // A mark outside the data range is left out instead of being drawn at an edge. Its second
    // column may fall past the right side, where put drops it.
    if (std::isfinite(mark) && mark >= low && mark <= high) {
      const unsigned char red[3] = {220, 30, 30};
      const int x = span > 0.0 ? static_cast<int>(std::lround((mark - low) / span * (width - 1))) : width / 2;
      for (int y = 0; y < height; ++y) {
        put(x, y, red);
        put(x + 1, y, red);
      }
    }
  }
  std::vector<unsigned char> bytes;
  if (!encode_png(image, bytes)) return false;
  // PngBlock holds malloc memory, so the vector's bytes are copied into a block of that kind.
  png.bytes = static_cast<unsigned char *>(std::malloc(bytes.size()));
  if (!png.bytes) return false;
  std::memcpy(png.bytes, bytes.data(), bytes.size());
  png.size = bytes.size();
  png.width = width;
  png.height = height;
  return true;
}

}  // namespace torva
