// A run's report page: axial montages of -log10 p maps over a grey underlay, a labelled
// colour bar with the threshold marked, the significance counts and the study summary,
// written as one self-contained HTML file (the PNG images, made with libpng, are embedded
// as data URIs).
//
// Volumes are plain float arrays of nx * ny * nz values in torva's scan order: i (VolDim2)
// fastest, then j (VolDim1), then k (VolDim3). Axial slices are the planes of constant k,
// drawn with i to the right and j upwards.
#ifndef TORVA_REPORT_REPORT_H
#define TORVA_REPORT_REPORT_H

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "text/text.h"

namespace torva {

// An 8-bit RGB image, rows top to bottom, 3 bytes per pixel.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// The colour of t in [0, 1] (clamped) on the viridis map: perceptually uniform, lightness
// rising monotonically from dark blue-violet (0) to yellow (1).
void viridis(double t, unsigned char rgb[3]);

// The image as a PNG file in memory (libpng). False only when libpng fails.
bool encode_png(const RgbImage &image, std::vector<unsigned char> &png);

// A PNG file in a block of the process heap (malloc), released with the object.
struct PngBlock {
  unsigned char *bytes = nullptr;
  std::size_t size = 0;
  int width = 0, height = 0;  // of the image, in pixels
  PngBlock() = default;
  PngBlock(const PngBlock &) = delete;
  PngBlock &operator=(const PngBlock &) = delete;
  ~PngBlock() { clear(); }
  void clear() {
    std::free(bytes);
    bytes = nullptr;
    size = 0;
    width = height = 0;
  }
};

// Standard base64 of bytes, with padding.
void base64(const unsigned char *bytes, std::size_t n, Text &out);

struct ReportGrid {
  int nx = 0, ny = 0, nz = 0;  // i (VolDim2), j (VolDim1), k (VolDim3)
};

// How a map is coloured: values from 0 to display_max run along the colour map (larger
// values take its last colour, negative ones its first); below threshold the colour is
// mixed half and half with the underlay, at or above it drawn full. A value of +0.0
// marks a voxel outside the analysis (a -log10 p of an analysed voxel is never +0.0; a
// p-value of 1 gives -0.0) and shows the underlay alone.
struct MapStyle {
  double display_max = 5.0;
  double threshold = 2.0;
};

// Montage of the axial slices listed in `slices` (values of k, in the order drawn), left to
// right and top to bottom, each voxel drawn as a square of `zoom` pixels, `columns` slices
// per row, 2-pixel dark gaps. underlay_grey holds one grey level per voxel (see
// report_underlay).
void render_montage(const float *map, const unsigned char *underlay_grey, const ReportGrid &grid,
                    const std::vector<int> &slices, const MapStyle &style, int zoom, int columns,
                    RgbImage &out);

// The axial slices a montage shows: every k when nz <= most, else `most` slices spread evenly
// from k = 0 to k = nz - 1 (both included).
std::vector<int> montage_slices(int nz, int most);

// Grey levels of an underlay volume: the range of its finite values mapped linearly onto
// 20..200 (a constant volume is mid grey; a non-finite value is black).
void report_underlay(const float *volume, const ReportGrid &grid, std::vector<unsigned char> &grey);

// Horizontal colour bar of the style, width x height pixels, 0 at the left and
// display_max at the right, with a white line at the threshold.
void render_colour_bar(const MapStyle &style, int width, int height, RgbImage &out);

// The page as it is built. Add parts in the order they should appear.
struct ReportMapImage {
  Text caption;
  Text png_base64;
  int width = 0, height = 0;
};
struct ReportScale {
  int scale = 0;
  long long count = 0;                // voxels above the threshold on the Bonferroni map
  long long fdr_count = -1;           // voxels with FDR-adjusted p below page.fdr_level; -1: none
  long long fwe_count = -1;           // voxels above the family-wise 5% threshold; -1: none
  Text fwe_threshold;                 // that threshold as shown (empty: none)
  std::vector<ReportMapImage> maps;   // in the order added
};
struct ReportFact {
  bool run = false;  // in the closing "Run" table (arguments, version, time), else "Study"
  Text key;          // machine name, shown as the row's data-fig attribute
  Text label;        // shown
  Text value;        // shown
};
struct ReportPage {
  Text title;
  ReportGrid grid;
  MapStyle style;
  Text underlay_label;
  std::vector<unsigned char> underlay_grey;
  int zoom = 1, columns = 1;
  std::vector<int> slices;  // the axial slices of every montage
  std::vector<ReportFact> facts;
  std::vector<ReportScale> scales;
  Text bar_base64;
  int bar_width = 0, bar_height = 0;
  Text notes;              // plain text shown under the maps (escaped)
  double fdr_level = 0.0;  // Q of the FDR counts (0: no FDR column)
  int fwe_resamples = 0;   // B of the family-wise columns (0: none)
  // The study's design: a section of its own, shown when it holds a row or the picture.
  std::vector<ReportFact> design;  // rows (label, value), keyed like the facts
  ReportMapImage visits;           // each subject's visits over time; no PNG: none
};

// Starts a page for volumes on grid, with the underlay (copied as grey levels) described by
// underlay_label and the colour style shared by every map. Chooses zoom and columns so that a
// montage is at most about 600 pixels wide and a slice at least about 60 pixels wide (unless
// the grid is wider), and at most 24 slices.
void report_begin(ReportPage &page, const char *title, const ReportGrid &grid, const float *underlay,
                  const char *underlay_label, const MapStyle &style);

// The montage layout report_begin chooses for grid.
struct ReportLayout {
  int zoom = 1, columns = 1;
  std::vector<int> slices;
};
ReportLayout report_layout(const ReportGrid &grid);

// The heap blocks of the page's pictures for grid, in bytes asked of the heap: what
// report_begin keeps (the grey underlay), what drawing and encoding one map takes while it
// runs (report_encode_map: the montage's pixels and the PNG encoder's compressor), and the
// part of its PNG block that is written and so resident (the block is sized for the largest
// PNG the pixels can give, about their size, but the flat maps fill a small part of it; an
// eighth is taken).
struct ReportMemory {
  double page = 0.0;
  double pixels = 0.0;
  double compressor = 0.0;
  double png = 0.0;
};
ReportMemory report_memory(const ReportGrid &grid);

// A row of the study table at the top; key names the figure (letters, digits, '_', '-')
// and becomes the data-fig attribute of the value's cell.
void report_add_fact(ReportPage &page, const char *key, const char *label, const char *value);
// A row of the run table at the end (arguments, version, run time), keyed the same way.
void report_add_run_fact(ReportPage &page, const char *key, const char *label, const char *value);

// A row of the design section, keyed like report_add_fact.
void report_add_design_row(ReportPage &page, const char *key, const char *label, const char *value);

// The design section's picture of each subject's visits: one row per subject (subject 1 at
// the top), a dot at each visit and a thin line from the first visit to the last; time runs
// to the right from the least of 0 and every time to the largest time. times holds counts[s]
// values for each subject in turn; shade[s] in [0, 1] colours subject s on the viridis map
// (a negative shade draws it dark grey). Rows are 1 to 12 pixels high (at most about 400
// pixels in all), the picture 600 pixels wide. False when the PNG cannot be made.
bool report_set_visits(ReportPage &page, const char *caption, const std::vector<int> &counts,
                       const std::vector<float> &times, const std::vector<double> &shade);

// Opens the section of a scale with its count of voxels above the threshold and, when
// fdr_count >= 0, its count of voxels whose FDR-adjusted p is below page.fdr_level.
void report_add_scale(ReportPage &page, int scale, long long count, long long fdr_count = -1);

// The last scale's family-wise 5% threshold (the text shown; null: none can be reached) and
// the voxels above it (-1: none); the columns are shown when page.fwe_resamples > 0.
void report_set_fwe(ReportPage &page, const char *threshold, long long count);

// A histogram of values[0..n-1] (finite ones) as a PNG of width x height pixels: 40 bars of
// equal width from the least value to the largest (heights proportional to their counts, the
// tallest the full height), dark grey on white, and a red vertical line at mark when it is
// finite and inside the range. False (and an empty block) when memory or libpng fails.
bool report_encode_histogram(const float *values, int n, double mark, int width, int height, PngBlock &png);

// Renders map (nx * ny * nz values) into the last scale's section.
bool report_add_map(ReportPage &page, const char *caption, const float *map);

// The montage of map as report_add_map draws it, as a PNG (the page is only read). Every
// buffer comes from malloc, none from operator new, so maps may be encoded on the worker
// threads of a voxel loop, each into its own block. False (and an empty block) when memory
// or libpng fails.
bool report_encode_map(const ReportPage &page, const float *map, PngBlock &png);

// Adds a map encoded by report_encode_map into the last scale's section (after the maps
// already there). False when no scale is open or the block is empty.
bool report_add_map_png(ReportPage &page, const char *caption, const PngBlock &png);

// Writes the page to path (replacing it). False, with a message naming the path, when it
// cannot be written completely.
bool report_write(const ReportPage &page, const char *path, Text &error);

// The page's HTML, as report_write writes it.
void report_html(const ReportPage &page, Text &html);

}  // namespace torva

#endif
