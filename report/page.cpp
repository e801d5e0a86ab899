// The report page: its parts and its HTML.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "report/report.h"

namespace torva {

namespace {

// Collects the parts of a report in a ReportPage and writes them out as one HTML file with its
// images embedded. report_begin must come first, since it resets the page and fixes the layout and
// style that maps are drawn with. Facts, design rows and the visit chart can then be added in any
// order, but a scale must be added before its maps and FWE result, which attach to the latest
// scale. report_html only reads the finished page, and report_write saves its output. Text holds
// characters with a terminating zero that counts in its size, which the helpers here maintain.
void set_text(Text &t, const char *s) { t.assign(s, s + std::strlen(s) + 1); }

// Appends formatted text (t stays zero-terminated).
void appendf(Text &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats twice, first to measure and then to write into the grown text. The arguments must not
// point into t, because resizing it between the two passes may move its storage.
void appendf(Text &t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // The old terminator is removed so that the new text joins the old without a zero in between.
  if (!t.empty() && t.back() == '\0') t.pop_back();
  const std::size_t at = t.size();
  // The added elements are zero, so the text stays terminated even when formatting fails or yields
  // nothing.
  t.resize(at + static_cast<std::size_t>(n > 0 ? n : 0) + 1);
  if (n > 0) std::vsnprintf(t.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
  va_end(again);
}

// Appends s with the characters HTML gives a meaning escaped.
void append_escaped(Text &t, const char *s) {
  // Works byte by byte, so UTF-8 sequences pass through unchanged. Single quotes are not escaped,
  // so attributes filled from this must use double quotes, as those in report_html do. An empty s
  // appends nothing.
  for (; *s; ++s) {
    switch (*s) {
      case '&': appendf(t, "&amp;"); break;
      case '<': appendf(t, "&lt;"); break;
      case '>': appendf(t, "&gt;"); break;
      case '"': appendf(t, "&quot;"); break;
      default: appendf(t, "%c", *s);
    }
  }
}

// An empty Text has no terminator to point at, so it is read as an empty string.
const char *str(const Text &t) { return t.empty() ? "" : t.data(); }

// Inserted through a %s argument, so the percent signs in the rules are not taken as format
// directives.
const char *const Style =
    "body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;margin:0 auto;max-width:1240px;"
    "padding:12px 20px 40px;color:#1c1c1e;background:#fbfbfb;line-height:1.4}"
    "h1{font-size:1.6em;margin:.3em 0 .1em}h2{font-size:1.2em;margin:1.4em 0 .5em}"
    ".sub{color:#555;margin:0 0 1em}"
    "table{border-collapse:collapse;font-size:.95em}th,td{padding:3px 12px 3px 0;text-align:left;"
    "border-bottom:1px solid #e2e2e2;vertical-align:top}td.num{text-align:right;"
    "font-variant-numeric:tabular-nums}.cols{display:flex;flex-wrap:wrap;gap:12px 48px}"
    ".maps{display:flex;flex-wrap:wrap;gap:16px}figure{margin:0;flex:1 1 560px;max-width:610px}"
    "figure img{width:100%;height:auto;image-rendering:pixelated;display:block;background:#101010}"
    "figcaption{font-size:.9em;color:#333;margin-top:4px}"
    ".bar{position:relative;width:520px;max-width:100%;margin:6px 0 34px}"
    ".bar img{width:100%;height:18px;display:block;image-rendering:pixelated}"
    ".tick{position:absolute;top:20px;transform:translateX(-50%);font-size:12px;color:#333}"
    ".tick.th{font-weight:700;color:#000}code{font-size:.92em}.args{word-break:break-all}";

// Study facts and run facts share one list, and run selects which of them to print, in the order
// they were added. The key goes into data-fig, where a script can find the value without relying
// on its label. The args class lets long run values break at any character.
void fact_table(Text &h, const ReportPage &page, bool run) {
  appendf(h, "<table>\n");
  for (const ReportFact &f : page.facts) {
    if (f.run != run) continue;
    appendf(h, "<tr><th>");
    append_escaped(h, str(f.label));
    appendf(h, "</th><td data-fig=\"");
    append_escaped(h, str(f.key));
    appendf(h, "\"%s>", run ? " class=\"args\"" : "");
    append_escaped(h, str(f.value));
    appendf(h, "</td></tr>\n");
  }
  appendf(h, "</table>\n");
}

}  // namespace

// Aims at cells about 96 pixels on the longer side and rows about 600 pixels wide, with at most 24
// slices. A 64 x 64 grid gets lround(1.5) = zoom 2 and 600 / 130 = 4 columns. A side of 256 rounds
// to 0 and is raised to zoom 1, and a cell wider than 600 pixels still gets one column.
ReportLayout report_layout(const ReportGrid &grid) {
  ReportLayout l;
  const int side = std::max(1, std::max(grid.nx, grid.ny));
  l.zoom = std::max(1, std::min(12, static_cast<int>(std::lround(96.0 / side))));
  l.columns = std::max(1, 600 / (grid.nx * l.zoom + 2));
  l.slices = montage_slices(grid.nz, 24);
  return l;
}

void report_begin(ReportPage &page, const char *title, const ReportGrid &grid, const float *underlay,
                  const char *underlay_label, const MapStyle &style) {
  // Discards everything added before. The title, label and underlay must not point into page,
  // since they are read after this reset.
  page = ReportPage();
  set_text(page.title, title);
  page.grid = grid;
  page.style = style;
  // Later code divides by display_max for colours and tick positions. The negated test replaces
  // NaN as well as zero and negative values, and it has to run before the colour bar is drawn.
  if (!(page.style.display_max > 0.0)) page.style.display_max = 1.0;
  set_text(page.underlay_label, underlay_label);
  report_underlay(underlay, grid, page.underlay_grey);
  ReportLayout layout = report_layout(grid);
  page.zoom = layout.zoom;
  page.columns = layout.columns;
  page.slices = std::move(layout.slices);
  RgbImage bar;
  render_colour_bar(page.style, 520, 18, bar);
  std::vector<unsigned char> png;
  // A failed encoding is not fatal: bar_base64 is simply not filled in and the page can still be
  // completed.
  if (encode_png(bar, png)) base64(png.data(), png.size(), page.bar_base64);
  page.bar_width = bar.width;
  page.bar_height = bar.height;
}

void report_add_fact(ReportPage &page, const char *key, const char *label, const char *value) {
  ReportFact f;
  f.run = false;
  set_text(f.key, key);
  set_text(f.label, label);
  set_text(f.value, value);
  page.facts.push_back(std::move(f));
}

// Relies on report_add_fact appending at the end, so that back() is the fact just added.
void report_add_run_fact(ReportPage &page, const char *key, const char *label, const char *value) {
  report_add_fact(page, key, label, value);
  page.facts.back().run = true;
}

// Design rows have their own list and table, and the run flag plays no part there.
void report_add_design_row(ReportPage &page, const char *key, const char *label, const char *value) {
  ReportFact f;
  set_text(f.key, key);
  set_text(f.label, label);
  set_text(f.value, value);
  page.design.push_back(std::move(f));
}

// Draws one row per subject with a dot per visit. times holds the visits of all subjects one after
// another, and counts says how many belong to each. shade may be shorter than counts; subjects
// without a value, or with a negative one, get dark grey dots. On any false return page.visits is
// unchanged.
bool report_set_visits(ReportPage &page, const char *caption, const std::vector<int> &counts,
                       const std::vector<float> &times, const std::vector<double> &shade) {
  const int subjects = static_cast<int>(counts.size());
  if (subjects == 0) return false;
  // Rows shrink as subjects are added: 50 subjects give 400 / 50 = 8 pixels each and a height of 2
  // * 8 + 50 * 8 = 416. Above 400 subjects a row stays at 1 pixel and the image grows instead.
  const int row = std::max(1, std::min(12, 400 / subjects)), pad = 8, width = 600;
  RgbImage image;
  image.width = width;
  image.height = 2 * pad + subjects * row;
  image.rgb.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3, 251);
  // Both ends start at 0, so the time axis always includes zero even if all visits are later.
  double lo = 0.0, hi = 0.0;
  for (float t : times)
    if (std::isfinite(t)) lo = std::min(lo, static_cast<double>(t)), hi = std::max(hi, static_cast<double>(t));
  const auto x_of = [&](float t) {
    const double u = hi > lo ? (t - lo) / (hi - lo) : 0.5;
    // The earliest time falls on column 8 and the latest on 8 + 583 = 591, leaving room for the
    // dots at both edges.
    return pad + static_cast<int>(std::lround(u * (width - 2 * pad - 1)));
  };
  const auto put = [&](int x, int y, const unsigned char c[3]) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    unsigned char *p = &image.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                   static_cast<std::size_t>(x)) * 3];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
  };
  // One pixel less than the row height keeps the dots of neighbouring subjects apart, except in
  // rows 1 pixel high.
  const int dot = std::max(1, std::min(7, row - 1));
  std::size_t at = 0;
  for (int s = 0; s < subjects; ++s) {
    const int y = pad + s * row + row / 2;
    const std::size_t n = static_cast<std::size_t>(std::max(0, counts[static_cast<std::size_t>(s)]));
    // Stops before reading past the end when counts add up to more than times holds. Surplus times
    // are ignored.
    if (at + n > times.size()) return false;
    unsigned char colour[3] = {60, 60, 60};
    const double sh = s < static_cast<int>(shade.size()) ? shade[static_cast<std::size_t>(s)] : -1.0;
    // A shade of 1 maps to 0.85 of the colour map, which keeps dots away from its bright yellow
    // end on the nearly white background.
    if (sh >= 0.0) viridis(0.85 * sh, colour);
    const unsigned char line[3] = {205, 205, 205};
    // Joins the first and last visit, so a subject's times should ascend for the line to span them
    // all. It is drawn before the dots, which then cover it.
    if (n > 1)
      for (int x = x_of(times[at]); x <= x_of(times[at + n - 1]); ++x) put(x, y, line);
    for (std::size_t k = 0; k < n; ++k) {
      const int x = x_of(times[at + k]);
      // The two bounds give exactly dot pixels for odd and even sizes: 7 runs from -3 to 3, and 4
      // from -2 to 1.
      for (int dy = -(dot / 2); dy <= (dot - 1) / 2; ++dy)
        for (int dx = -(dot / 2); dx <= (dot - 1) / 2; ++dx) put(x + dx, y + dy, colour);
    }
    at += n;
  }
  std::vector<unsigned char> png;
  if (!encode_png(image, png)) return false;
  set_text(page.visits.caption, caption);
  base64(png.data(), png.size(), page.visits.png_base64);
  page.visits.width = image.width;
  page.visits.height = image.height;
  return true;
}

// The new scale becomes the target of later report_set_fwe and report_add_map calls. A negative
// fdr_count means there is no FDR result to show.
void report_add_scale(ReportPage &page, int scale, long long count, long long fdr_count) {
  ReportScale s;
  s.scale = scale;
  s.count = count;
  s.fdr_count = fdr_count;
  page.scales.push_back(std::move(s));
}

// Applies to the latest scale and does nothing if there is none. A null threshold records that no
// threshold was found, which the table prints as "none".
void report_set_fwe(ReportPage &page, const char *threshold, long long count) {
  if (page.scales.empty()) return;
  ReportScale &s = page.scales.back();
  s.fwe_count = count;
  if (threshold) set_text(s.fwe_threshold, threshold);
  else s.fwe_threshold.clear();
}

// Encodes the map and attaches it to the latest scale. map must hold one value per voxel of the
// page's grid. If encoding fails, nothing is added.
bool report_add_map(ReportPage &page, const char *caption, const float *map) {
  if (page.scales.empty()) return false;
  PngBlock png;
  return report_encode_map(page, map, png) && report_add_map_png(page, caption, png);
}

// Takes an image that is already encoded, such as one from report_encode_map or
// report_encode_histogram. The bytes are stored as base64 text, so the caller keeps its block and
// may release it afterwards.
bool report_add_map_png(ReportPage &page, const char *caption, const PngBlock &png) {
  if (page.scales.empty() || !png.bytes) return false;
  ReportMapImage m;
  set_text(m.caption, caption);
  base64(png.bytes, png.size, m.png_base64);
  m.width = png.width;
  m.height = png.height;
  page.scales.back().maps.push_back(std::move(m));
  return true;
}

// Rebuilds h from scratch, so it can be called repeatedly on the same page. Caller-supplied text
// goes through append_escaped; numbers and base64 data need no escaping.
void report_html(const ReportPage &page, Text &h) {
  h.clear();
  appendf(h, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  append_escaped(h, str(page.title));
  appendf(h, "</title>\n<style>%s</style>\n</head>\n<body>\n<h1>", Style);
  append_escaped(h, str(page.title));
  appendf(h, "</h1>\n<p class=\"sub\">Grid %d &times; %d &times; %d (VolDim2 &times; VolDim1 &times; VolDim3). ",
          page.grid.nx, page.grid.ny, page.grid.nz);
  // montage_slices returns as many entries as the grid has slices just when it took them all, so
  // comparing the counts is enough to print a range instead of a list.
  if (static_cast<int>(page.slices.size()) == page.grid.nz) {
    appendf(h, "Axial slices k = 0 to %d", page.grid.nz - 1);
  } else {
    appendf(h, "Axial slices k =");
    for (std::size_t n = 0; n < page.slices.size(); ++n) appendf(h, "%s %d", n ? "," : "", page.slices[n]);
  }
  appendf(h, ", left to right and top to bottom; i runs to the right, j upwards. Underlay: ");
  append_escaped(h, str(page.underlay_label));
  appendf(h, ".</p>\n");

  appendf(h, "<div class=\"cols\">\n<section id=\"study\">\n<h2>Study</h2>\n");
  fact_table(h, page, false);
  appendf(h, "</section>\n");

  appendf(h, "<section id=\"counts\">\n<h2>Voxels above &minus;log<sub>10</sub> p = %g</h2>\n"
             "<table>\n<tr><th>Scale</th><th>Bonferroni-corrected</th>",
          page.style.threshold);
  if (page.fdr_level > 0.0) appendf(h, "<th>FDR-adjusted p &lt; %g</th>", page.fdr_level);
  if (page.fwe_resamples > 0)
    appendf(h, "<th>FWE 5%% threshold (Wald, %d resamples)</th><th>Above it (FWE p &le; 0.05)</th>",
            page.fwe_resamples);
  appendf(h, "</tr>\n");
  for (const ReportScale &s : page.scales) {
    appendf(h, "<tr><td>%d</td><td class=\"num\" data-fig=\"countbig_%d\">%lld</td>", s.scale, s.scale, s.count);
    if (page.fdr_level > 0.0 && s.fdr_count >= 0)
      appendf(h, "<td class=\"num\" data-fig=\"fdr_count_%d\">%lld</td>", s.scale, s.fdr_count);
    if (page.fwe_resamples > 0) {
      // An unset threshold or a negative count fills both FWE columns, with "none" and a dash, so
      // the row keeps its width.
      if (s.fwe_threshold.empty() || s.fwe_count < 0) {
        appendf(h, "<td class=\"num\" data-fig=\"fwe_threshold_%d\">none</td><td class=\"num\">&ndash;</td>",
                s.scale);
      } else {
        appendf(h, "<td class=\"num\" data-fig=\"fwe_threshold_%d\">", s.scale);
        append_escaped(h, str(s.fwe_threshold));
        appendf(h, "</td><td class=\"num\" data-fig=\"fwe_count_%d\">%lld</td>", s.scale, s.fwe_count);
      }
    }
    appendf(h, "</tr>\n");
  }
  appendf(h, "</table>\n</section>\n</div>\n");

  // The section appears if there are design rows or a visit chart. The chart's text is empty until
  // report_set_visits succeeds.
  if (!page.design.empty() || !page.visits.png_base64.empty()) {
    appendf(h, "<section id=\"design\">\n<h2>Design</h2>\n<table>\n");
    for (const ReportFact &f : page.design) {
      appendf(h, "<tr><th>");
      append_escaped(h, str(f.label));
      appendf(h, "</th><td data-fig=\"");
      append_escaped(h, str(f.key));
      appendf(h, "\">");
      append_escaped(h, str(f.value));
      appendf(h, "</td></tr>\n");
    }
    appendf(h, "</table>\n");
    if (!page.visits.png_base64.empty()) {
      appendf(h, "<figure><img alt=\"");
      append_escaped(h, str(page.visits.caption));
      appendf(h, "\" width=\"%d\" height=\"%d\" src=\"data:image/png;base64,%s\"><figcaption>", page.visits.width,
              page.visits.height, str(page.visits.png_base64));
      append_escaped(h, str(page.visits.caption));
      appendf(h, "</figcaption></figure>\n");
    }
    appendf(h, "</section>\n");
  }

  appendf(h, "<section id=\"colours\">\n<h2>Colour scale: &minus;log<sub>10</sub> p</h2>\n<div class=\"bar\">"
             "<img alt=\"colour bar from 0 to %g\" width=\"%d\" height=\"%d\" src=\"data:image/png;base64,%s\">",
          page.style.display_max, page.bar_width, page.bar_height, str(page.bar_base64));
  const double top = page.style.display_max;
  // Widens the tick spacing with the range to keep labels readable: a top of 10 gives 11 ticks,
  // and a top of 30 gives 7 ticks at steps of 5.
  const double step = top <= 10 ? 1.0 : top <= 20 ? 2.0 : top <= 50 ? 5.0 : 10.0;
  // The small tolerance keeps the final tick when rounding in the repeated additions pushes v just
  // past top.
  for (double v = 0.0; v <= top + 1e-9; v += step) {
    const bool th = std::fabs(v - page.style.threshold) < 1e-9;
    // The last tick gets a "+" because values beyond display_max are drawn in the same top colour.
    appendf(h, "<span class=\"tick%s\" style=\"left:%.3f%%\">%g%s</span>", th ? " th" : "", 100.0 * v / top, v,
            v + step > top + 1e-9 ? "+" : "");
  }
  // A threshold between regular ticks gets a bold tick of its own. With a threshold of 7.3 on a
  // scale to 10, the remainder is 0.3 and the tick sits at 73%. A threshold on a regular tick was
  // already made bold in the loop.
  if (std::fabs(std::fmod(page.style.threshold, step)) > 1e-9)
    appendf(h, "<span class=\"tick th\" style=\"left:%.3f%%\">%g</span>", 100.0 * page.style.threshold / top,
            page.style.threshold);
  appendf(h, "</div>\n<p>The white line marks the threshold &minus;log<sub>10</sub> p = %g (p = %g). Voxels "
             "below it are drawn half transparent over the underlay, voxels at or above it in full colour; "
             "voxels outside the analysis show the underlay alone.</p>\n</section>\n",
          page.style.threshold, std::pow(10.0, -page.style.threshold));

  for (const ReportScale &s : page.scales) {
    appendf(h, "<section class=\"scale\" id=\"scale-%d\">\n<h2>Scale %d: %lld voxel%s above the threshold "
               "(Bonferroni)</h2>\n<div class=\"maps\">\n",
            s.scale, s.scale, s.count, s.count == 1 ? "" : "s");
    for (const ReportMapImage &m : s.maps) {
      appendf(h, "<figure><img alt=\"");
      append_escaped(h, str(m.caption));
      appendf(h, "\" width=\"%d\" height=\"%d\" src=\"data:image/png;base64,%s\"><figcaption>", m.width, m.height,
              str(m.png_base64));
      append_escaped(h, str(m.caption));
      appendf(h, "</figcaption></figure>\n");
    }
    appendf(h, "</div>\n</section>\n");
  }
  appendf(h, "<section id=\"run\">\n<h2>Run</h2>\n");
  fact_table(h, page, true);
  appendf(h, "</section>\n");
  // Notes may be an empty Text or hold just the terminator; both leave the paragraph out.
  if (!page.notes.empty() && page.notes[0]) {
    appendf(h, "<p class=\"sub\">");
    append_escaped(h, str(page.notes));
    appendf(h, "</p>\n");
  }
  appendf(h, "</body>\n</html>\n");
}

bool report_write(const ReportPage &page, const char *path, Text &error) {
  Text html;
  report_html(page, html);
  // Leaves the terminating zero out of the file.
  const std::size_t n = html.empty() ? 0 : html.size() - 1;
  std::FILE *f = std::fopen(path, "wb");
  bool ok = f != nullptr;
  if (f) {
    ok = std::fwrite(html.data(), 1, n, f) == n;
    // Buffered data may not reach the disk until fclose, so a full disk can show up here first. A
    // failed write can leave a partial file at path.
    if (std::fclose(f) != 0) ok = false;
  }
  if (!ok) {
    // appendf adds to what is there, so an older message is cleared first. On success error is
    // left as it was.
    error.clear();
    appendf(error, "Cannot write the report %s", path);
  }
  return ok;
}

}  // namespace torva
