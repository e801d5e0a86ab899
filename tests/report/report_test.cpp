// The report's colour map, images and page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report/report.h"
#include "tests/temp_dir.h"

using namespace torva;
using testing::HasSubstr;

namespace {

// An empty Text becomes an empty string without its data being read; otherwise the copy runs to
// the first NUL.
std::string str(const Text &t) { return t.empty() ? std::string() : std::string(t.data()); }

// CIE L* of an sRGB colour.
double lightness(const unsigned char c[3]) {
  // One linear-light value per channel, because luminance can only be summed after the sRGB curve
  // is undone.
  double lin[3];
  for (int ch = 0; ch < 3; ++ch) {
    const double s = c[ch] / 255.0;
    // The sRGB curve has a straight piece near black and a power piece above it; the 8-bit level
    // is first scaled to 0..1.
    lin[ch] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  }
  // The three weights add up to 1, so white gives y = 1 and a lightness of 100.
  const double y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  // Both branches meet at y = 216/24389: the cube root there is 6/29, so 116 * 6/29 - 16 = 8, and
  // the straight piece gives 216/27 = 8.
  return y > 216.0 / 24389.0 ? 116.0 * std::cbrt(y) - 16.0 : y * 24389.0 / 27.0;
}

TEST(Viridis, KnownColoursAndRisingLightness) {
  // Published anchor colours of the map: #440154, #21918c, #fde725.
  const struct {
    double t;
    int r, g, b;
  } anchors[] = {{0.0, 0x44, 0x01, 0x54}, {0.5, 0x21, 0x91, 0x8c}, {1.0, 0xfd, 0xe7, 0x25}};
  for (const auto &a : anchors) {
    SCOPED_TRACE(a.t);
    unsigned char c[3];
    viridis(a.t, c);
    // The colours may differ from the anchors by up to 4 of 255 levels per channel, so an
    // approximation of the map passes.
    EXPECT_NEAR(c[0], a.r, 4);
    EXPECT_NEAR(c[1], a.g, 4);
    EXPECT_NEAR(c[2], a.b, 4);
  }
  // Perceptual uniformity in the sense that matters for reading a map: lightness rises at
  // every step, with no step much larger than the average.
  unsigned char prev[3];
  viridis(0.0, prev);
  // The whole rise in lightness from t = 0 to t = 1; divided by 64 it is the average step that the
  // loop below measures against.
  const double total = [] {
    unsigned char a[3], b[3];
    viridis(0.0, a);
    viridis(1.0, b);
    return lightness(b) - lightness(a);
  }();
  for (int s = 1; s <= 64; ++s) {
    unsigned char c[3];
    viridis(s / 64.0, c);
    const double step = lightness(c) - lightness(prev);
    EXPECT_GT(step, 0.0) << "at t = " << s / 64.0;
    // A step must stay below twice the average, which catches a visible jump even where lightness
    // still rises.
    EXPECT_LT(step, 2.0 * total / 64) << "at t = " << s / 64.0;
    // The current colour becomes the start of the next step, so each comparison spans exactly 1/64
    // of the map.
    std::memcpy(prev, c, 3);
  }
  unsigned char lo[3], hi[3], below[3], above[3];
  viridis(0.0, lo);
  // Values outside 0..1 must clamp to the end colours: -3 looks like 0, and 7 below looks like 1.
  viridis(-3.0, below);
  viridis(1.0, hi);
  viridis(7.0, above);
  EXPECT_EQ(std::memcmp(lo, below, 3), 0);
  EXPECT_EQ(std::memcmp(hi, above, 3), 0);
}

// Lengths 0 to 6 cover each remainder modulo 3 twice or more: one byte left over gives two padding
// signs, two bytes give one, none gives no padding.
TEST(Base64, StandardVectors) {
  const char *cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    Text out;
    // The length is passed separately, so the terminating NUL is not encoded.
    base64(reinterpret_cast<const unsigned char *>(c[0]), std::strlen(c[0]), out);
    EXPECT_EQ(str(out), c[1]) << c[0];
  }
}

// Decodes PNG bytes with libpng into RGB.
bool decode_png(const std::vector<unsigned char> &png, RgbImage &out) {
  png_image info;
  // libpng's simplified interface needs the structure zeroed and its version set before the first
  // call.
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  // This call reads the header only and fills in width and height; the pixels come with the
  // finishing call.
  if (!png_image_begin_read_from_memory(&info, png.data(), png.size())) return false;
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it: three
  // bytes per pixel here.
  info.format = PNG_FORMAT_RGB;
  out.width = static_cast<int>(info.width);
  out.height = static_cast<int>(info.height);
  out.rgb.resize(PNG_IMAGE_SIZE(info));
  // A row stride of 0 means rows packed without gaps, which is the layout pixel() indexes. Libpng
  // returns 0 on failure.
  return png_image_finish_read(&info, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

TEST(Png, RoundTripKeepsEveryPixel) {
  RgbImage image;
  image.width = 5;
  image.height = 3;
  // Since 37 is odd, the 45 bytes are all different modulo 256, so a swapped channel, row or
  // column cannot go unnoticed.
  for (int p = 0; p < 15 * 3; ++p) image.rgb.push_back(static_cast<unsigned char>(p * 37 + 11));
  std::vector<unsigned char> png;
  ASSERT_TRUE(encode_png(image, png));
  // Byte 0 of the PNG signature is not a letter; the name stands in bytes 1 to 3.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  RgbImage back;
  ASSERT_TRUE(decode_png(png, back));
  EXPECT_EQ(back.width, 5);
  EXPECT_EQ(back.height, 3);
  EXPECT_EQ(back.rgb, image.rgb);
}

// The pixel at (x, y).
std::vector<int> pixel(const RgbImage &im, int x, int y) {
  // Rows run from the top, three bytes per pixel. The cast comes first so that the product is
  // formed in std::size_t.
  const unsigned char *p = im.rgb.data() + (static_cast<std::size_t>(y) * im.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Returns ints in a vector so that the result compares directly with pixel() and prints as numbers
// on failure.
std::vector<int> colour(double t) {
  unsigned char c[3];
  viridis(t, c);
  return {c[0], c[1], c[2]};
}

// The average of map colour and grey, with halves rounded up: channel 68 with grey 41 gives (68 +
// 41 + 1) / 2 = 55.
std::vector<int> mixed(double t, int grey) {
  const std::vector<int> c = colour(t);
  return {(c[0] + grey + 1) / 2, (c[1] + grey + 1) / 2, (c[2] + grey + 1) / 2};
}

TEST(Montage, SlicesPlacedInRowsWithJUpwardsAndValuesShadedByThreshold) {
  // nx 3, ny 2, nz 3; zoom 2, two slices per row: slices 0 and 1 on the first row, 2 below.
  const ReportGrid grid{3, 2, 3};
  // 3 x 2 x 3 = 18 voxels, all +0.0 at first, which stands for outside the analysis.
  std::vector<float> map(18, 0.0f);
  std::vector<unsigned char> grey(18);
  // Greys 40 to 57 differ in every voxel, so an underlay value taken from the wrong place shows.
  for (int v = 0; v < 18; ++v) grey[v] = static_cast<unsigned char>(40 + v);
  // The i index runs fastest, then j, then k: voxel (1, 1, 2) is (2 * 2 + 1) * 3 + 1 = 16.
  auto at = [](int i, int j, int k) { return (k * 2 + j) * 3 + i; };
  map[at(2, 0, 0)] = 4.0f;    // above the threshold: full colour
  map[at(0, 1, 1)] = 1.0f;    // below: mixed with the underlay
  // -0.0f compares equal to 0.0f, so only the sign bit tells this voxel from the background.
  map[at(1, 0, 2)] = -0.0f;   // an analysed voxel with p = 1: coloured, not underlay
  map[at(1, 1, 2)] = 99.0f;   // beyond the display range: the last colour
  // The first number is the value at the end of the colour scale, the second the threshold; 4.0 on
  // this scale is t = 0.5.
  const MapStyle style{8.0, 2.0};
  RgbImage im;
  render_montage(map.data(), grey.data(), grid, {0, 1, 2}, style, 2, 2, im);
  // Two cells of 3 voxels at 2 pixels each, with gaps of 2 pixels before, between and after them:
  // 18 wide. The height is 14 by the same rule.
  ASSERT_EQ(im.width, 2 * 6 + 3 * 2);
  ASSERT_EQ(im.height, 2 * 4 + 3 * 2);

  // Slice k at column k % 2, row k / 2; cell origin (2 + col * 8, 2 + row * 6); j = 0 is the
  // lower voxel row of a cell.
  auto px = [&](int i, int j, int k, int dx = 0, int dy = 0) {
    // The term (1 - j) turns the slice over: image rows run downwards while j runs upwards.
    return pixel(im, 2 + (k % 2) * 8 + i * 2 + dx, 2 + (k / 2) * 6 + (1 - j) * 2 + dy);
  };
  EXPECT_EQ(px(2, 0, 0), colour(0.5));
  EXPECT_EQ(px(2, 0, 0, 1, 1), colour(0.5)) << "each voxel is a 2 x 2 square";
  EXPECT_EQ(px(0, 1, 1), mixed(1.0 / 8.0, grey[at(0, 1, 1)]));
  // A value of zero is below the threshold, so the first colour appears mixed with the grey, not
  // alone.
  EXPECT_EQ(px(1, 0, 2), mixed(0.0, grey[at(1, 0, 2)]));
  EXPECT_EQ(px(1, 1, 2), colour(1.0));
  const int g = grey[at(0, 0, 0)];
  EXPECT_EQ(px(0, 0, 0), (std::vector<int>{g, g, g})) << "+0.0: outside the analysis, underlay only";
  EXPECT_EQ(pixel(im, 0, 0), (std::vector<int>{16, 16, 16})) << "gap";
  EXPECT_EQ(pixel(im, im.width - 1, im.height - 1), (std::vector<int>{16, 16, 16})) << "empty last cell";
}

TEST(Montage, AtMostTheGivenNumberOfSlicesSpreadEvenly) {
  // With no more slices than allowed, each one is shown.
  EXPECT_EQ(montage_slices(3, 24), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(montage_slices(24, 24).size(), 24u);
  const std::vector<int> many = montage_slices(181, 24);
  ASSERT_EQ(many.size(), 24u);
  EXPECT_EQ(many.front(), 0);
  EXPECT_EQ(many.back(), 180);
  for (std::size_t n = 1; n < many.size(); ++n) {
    EXPECT_GT(many[n], many[n - 1]);
    // The ideal spacing is 180 / 23, about 7.83, so whole steps of 7 or 8 pass.
    EXPECT_NEAR(many[n] - many[n - 1], 180.0 / 23, 1.0);
  }
  // A montage of chosen slices draws them in the order given.
  const ReportGrid grid{1, 1, 4};
  const float map[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const unsigned char grey[4] = {40, 80, 120, 160};
  RgbImage im;
  // Zoom 1 and two columns: slice 3 fills the pixel at x = 2, and slice 0 follows after the gap at
  // x = 5.
  render_montage(map, grey, grid, {3, 0}, MapStyle{}, 1, 2, im);
  ASSERT_EQ(im.width, 2 + 3 * 2);
  EXPECT_EQ(pixel(im, 2, 2), (std::vector<int>{160, 160, 160}));
  EXPECT_EQ(pixel(im, 5, 2), (std::vector<int>{40, 40, 40}));
}

TEST(ColourBar, ThresholdLineAndEnds) {
  const MapStyle style{5.0, 2.0};
  RgbImage bar;
  // With 101 pixels there are 100 equal intervals, so pixel x stands for the value 0.05 * x.
  render_colour_bar(style, 101, 4, bar);
  // x = 40 of 0..100 is 2.0 on a 0..5 bar.
  EXPECT_EQ(pixel(bar, 40, 2), (std::vector<int>{255, 255, 255}));
  // One pixel left of the line the value is 1.95, still below the threshold, so the colour is
  // mixed with grey 110.
  EXPECT_EQ(pixel(bar, 39, 2), mixed(39 * 0.05 / 5.0, 110));
  EXPECT_EQ(pixel(bar, 42, 0), colour(42 * 0.05 / 5.0));
  EXPECT_EQ(pixel(bar, 0, 3), mixed(0.0, 110));
  EXPECT_EQ(pixel(bar, 100, 3), colour(1.0));
}

TEST(Underlay, RangeOfFiniteValuesToGreyLevels) {
  const ReportGrid grid{4, 1, 1};
  std::vector<unsigned char> grey;
  // The finite range is -1 to 3, mapped to 20..200; 1.0 lies halfway and gives 110. NaN takes no
  // part in the range and becomes 0.
  const float values[4] = {-1.0f, 3.0f, NAN, 1.0f};
  report_underlay(values, grid, grey);
  EXPECT_EQ(grey, (std::vector<unsigned char>{20, 200, 0, 110}));
  // Equal values leave no range to divide by, so each voxel gets the middle grey 110.
  const float flat[4] = {2.5f, 2.5f, 2.5f, 2.5f};
  report_underlay(flat, grid, grey);
  EXPECT_EQ(grey, (std::vector<unsigned char>{110, 110, 110, 110}));
}

TEST(Page, FiguresImagesAndEscapedText) {
  const ReportGrid grid{4, 3, 2};
  std::vector<float> mask(24, 1.0f), map(24, 0.0f);
  map[5] = 3.5f;
  ReportPage page;
  report_begin(page, "torva <report>", grid, mask.data(), "the mask", MapStyle{6.0, 2.0});
  report_add_fact(page, "subjects", "Subjects", "12");
  report_add_run_fact(page, "arguments", "Arguments", "a&b \"c\" <d>");
  // Opens scale 1 with its count of 17; the map added next belongs to it.
  report_add_scale(page, 1, 17);
  ASSERT_TRUE(report_add_map(page, "Bonferroni -log10 p, scale 1", map.data()));
  // A scale without any map still has to show its count of 0, and it adds no image.
  report_add_scale(page, 5, 0);
  Text html;
  report_html(page, html);
  const std::string h = str(html);
  EXPECT_THAT(h, HasSubstr("<title>torva &lt;report&gt;</title>"));
  EXPECT_THAT(h, HasSubstr("<td data-fig=\"subjects\">12</td>"));
  EXPECT_THAT(h, HasSubstr("<td data-fig=\"arguments\" class=\"args\">a&amp;b &quot;c&quot; &lt;d&gt;</td>"));
  EXPECT_THAT(h, HasSubstr("data-fig=\"countbig_1\">17</td>"));
  EXPECT_THAT(h, HasSubstr("data-fig=\"countbig_5\">0</td>"));
  // The threshold 2 on a scale ending at 6 sits at 2 / 6 of the bar, hence 33.333%.
  EXPECT_THAT(h, HasSubstr("<span class=\"tick th\" style=\"left:33.333%\">2</span>"));

  // Every image is an embedded PNG that decodes, the montage with the page's zoom.
  const std::regex img("src=\"data:image/png;base64,([A-Za-z0-9+/=]+)\"");
  int images = 0;
  for (std::sregex_iterator it(h.begin(), h.end(), img), end; it != end; ++it) {
    const std::string b64 = (*it)[1];
    std::vector<unsigned char> bytes;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : b64) {
      if (ch == '=') break;
      const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      // The expression admits only alphabet characters and the padding sign, so strchr finds each
      // digit. High bits shifted out of acc have already been written.
      acc = (acc << 6) | static_cast<unsigned>(std::strchr(digits, ch) - digits);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // The top 8 of the collected bits form the next byte: "Zg" gives 25 * 64 + 32 = 1632, and
        // 1632 >> 4 = 102, the letter f.
        bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
      }
    }
    RgbImage im;
    EXPECT_TRUE(decode_png(bytes, im)) << "image " << images;
    ++images;
  }
  EXPECT_EQ(images, 2) << "colour bar and one montage";
}

TEST(Page, WriteFailureNamesThePath) {
  ReportPage page;
  const float one = 1.0f;
  report_begin(page, "t", ReportGrid{1, 1, 1}, &one, "u", MapStyle{});
  Text error;
  // The parent directory does not exist, so opening the file fails whatever the user's rights are.
  EXPECT_FALSE(report_write(page, "/nonexistent-dir/report.html", error));
  EXPECT_EQ(str(error), "Cannot write the report /nonexistent-dir/report.html");

  const torva_tests::TempDir dir("report_test");
  const std::string path = dir.path() + "/report.html";
  EXPECT_TRUE(report_write(page, path.c_str(), error));
  std::stringstream ss;
  // The temporary stream lives until the end of this statement, long enough for its buffer to be
  // copied.
  ss << std::ifstream(path).rdbuf();
  Text html;
  report_html(page, html);
  EXPECT_EQ(ss.str(), str(html));
}

}  // namespace

namespace {

// Decodes up to the padding or the terminating NUL. The text must hold only alphabet characters,
// since the result of strchr is used unchecked.
std::vector<unsigned char> from_base64(const Text &text) {
  const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  unsigned acc = 0;
  int bits = 0;
  for (const char *c = text.data(); *c && *c != '='; ++c) {
    acc = (acc << 6) | static_cast<unsigned>(std::strchr(digits, *c) - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

TEST(Page, DesignSectionWithRowsAndTheVisitsPicture) {
  const float one = 1.0f;
  ReportPage page;
  report_begin(page, "t", ReportGrid{1, 1, 1}, &one, "u", MapStyle{});
  Text html;
  report_html(page, html);
  // With neither design rows nor a visits picture, the page leaves the section out entirely.
  EXPECT_THAT(str(html), testing::Not(HasSubstr("id=\"design\"")));

  report_add_design_row(page, "subjects_by_site", "Subjects by site", "reference level 2, <b> 3");
  // Subject 1 at times 0 and 4 (the ends), subject 2 once at 2 (the middle), undyed.
  ASSERT_TRUE(report_set_visits(page, "Visits & times", {2, 1}, {0.0f, 4.0f, 2.0f}, {0.0, -1.0}));
  report_html(page, html);
  const std::string h = str(html);
  EXPECT_THAT(h, HasSubstr("<section id=\"design\">"));
  EXPECT_THAT(h, HasSubstr("<td data-fig=\"subjects_by_site\">reference level 2, &lt;b&gt; 3</td>"));
  EXPECT_THAT(h, HasSubstr("<figcaption>Visits &amp; times</figcaption>"));

  RgbImage im;
  ASSERT_TRUE(decode_png(from_base64(page.visits.png_base64), im));
  // 600 wide, 8 pixels of margin, rows of 12 pixels: subject 1 on y = 14, subject 2 on y = 26;
  // time 0 at x = 8, time 4 at x = 591, time 2 at x = 300.
  ASSERT_EQ(im.width, 600);
  ASSERT_EQ(im.height, 40);
  const std::vector<int> background{251, 251, 251}, line{205, 205, 205}, grey{60, 60, 60};
  EXPECT_EQ(pixel(im, 8, 14), colour(0.0));
  EXPECT_EQ(pixel(im, 591 + 3, 14 - 3), colour(0.0));  // the dot's corner
  // Subject 1 has no visit at time 2, so the line joining its two visits shows there.
  EXPECT_EQ(pixel(im, 300, 14), line);
  // The negative value given for subject 2 leaves its dot grey instead of taking a colour from the
  // map.
  EXPECT_EQ(pixel(im, 300, 26), grey);
  EXPECT_EQ(pixel(im, 8, 26), background);
  // The dot reaches 3 pixels from its centre, so the fourth is background again.
  EXPECT_EQ(pixel(im, 591 + 4, 14), background);
}

// Maps encoded at the same time on threads of their own and added afterwards: each decodes to
// the montage render_montage draws for it, under its own caption, in the order added.
TEST(Page, MapsEncodedOnSeveralThreadsKeepTheirPixelsAndOrder) {
  const ReportGrid grid{5, 4, 3};
  std::vector<float> underlay(60), maps[3];
  for (int v = 0; v < 60; ++v) underlay[v] = 0.37f * static_cast<float>((v * 7) % 11);
  for (int m = 0; m < 3; ++m) {
    maps[m].assign(60, 0.0f);
    // Each map has its own start and stride, so no two maps draw the same picture and a mix-up is
    // visible.
    for (int v = m; v < 60; v += 2 + m) maps[m][v] = 0.625f * static_cast<float>(v % 9 + m);
  }
  ReportPage page;
  report_begin(page, "t", grid, underlay.data(), "u", MapStyle{4.0, 2.0});
  PngBlock png[3];
  std::vector<std::thread> threads;
  // The threads share the page and each writes only its own block. The index is captured by value
  // because the loop goes on changing it.
  for (int m = 0; m < 3; ++m)
    threads.emplace_back([&, m] { EXPECT_TRUE(report_encode_map(page, maps[m].data(), png[m])); });
  // Adding changes the page, so all encoding must have ended first; the order shown then depends
  // on the adding loop, not on which thread finishes first.
  for (std::thread &t : threads) t.join();
  report_add_scale(page, 1, 0);
  for (int m = 0; m < 3; ++m) ASSERT_TRUE(report_add_map_png(page, ("map " + std::to_string(m)).c_str(), png[m]));
  PngBlock empty;
  // A block that was never encoded is refused, and the count of 3 below shows that it left no
  // entry.
  EXPECT_FALSE(report_add_map_png(page, "none", empty));

  ASSERT_EQ(page.scales.back().maps.size(), 3u);
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    const ReportMapImage &shown = page.scales.back().maps[static_cast<std::size_t>(m)];
    EXPECT_EQ(str(shown.caption), "map " + std::to_string(m));
    RgbImage want, got;
    // The expected picture uses the page's own slices, zoom and columns, so the test holds for
    // whatever layout the page chose.
    render_montage(maps[m].data(), page.underlay_grey.data(), grid, page.slices, page.style, page.zoom,
                   page.columns, want);
    ASSERT_TRUE(decode_png(from_base64(shown.png_base64), got));
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(shown.width, want.width);
    EXPECT_EQ(shown.height, want.height);
    EXPECT_TRUE(got.rgb == want.rgb);
  }
}
