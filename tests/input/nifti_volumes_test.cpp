// NIfTI masks and images in the study's readers: the same Response as raw twins, the
// report's underlay, and the refusals of the input path.
#include <cmath>

#include "support.h"

using namespace torva;
using itest::InputTest;
using testing::AllOf;
using testing::HasSubstr;

namespace {

// A 2 x 3 x 4 grid (VolDim3 x VolDim1 x VolDim2): NIfTI nx = 4, ny = 3, nz = 2.
constexpr int D3 = 2, D1 = 3, D2 = 4, NV = D3 * D1 * D2;

// A grid 2 mm apart along i, 3 mm along j, 4 mm along k, shifted by (-3, 5.5, 12) mm.
NiftiGeometry grid(double shift_x = -3.0, int nx = D2, int ny = D1) {
  NiftiGeometry g;
  g.dim[0] = 3;
  g.dim[1] = nx;
  g.dim[2] = ny;
  g.dim[3] = D3;
  g.pixdim[1] = 2;
  g.pixdim[2] = 3;
  g.pixdim[3] = 4;
  // Unit code 2 is millimetres in the NIfTI standard, so the pixdim values 2, 3 and 4 are voxel
  // edges in mm.
  g.xyz_units = 2;
  g.sform_code = 1;
  const double s[4][4] = {{2, 0, 0, shift_x}, {0, 3, 0, 5.5}, {0, 0, 4, 12}, {0, 0, 0, 1}};
  // This is a raw byte copy, so sto_xyz has to keep the same 4 x 4 layout of doubles as s.
  std::memcpy(g.sto_xyz, s, sizeof s);
  // Only the diagonal (2, 3, 4, 1) is set here. The shift lives in sto_xyz alone, and the refusal
  // texts below, which print -3 and -2.99, depend on it.
  for (int r = 0; r < 4; ++r) g.qto_xyz[r][r] = r < 3 ? g.pixdim[r + 1] : 1;
  return g;
}

// Each test starts with the run's volume sizes set to the grid; DimSPD and TotalImg are left to
// the test, which must set them before it reads images.
class NiftiInputs : public InputTest {
 protected:
  void SetUp() override {
    // The base call comes first because it resets the console record and the log path.
    InputTest::SetUp();
    run.VolDim3 = D3;
    run.VolDim1 = D1;
    run.VolDim2 = D2;
  }
  // Writes one volume and returns its full path, ready for a list or a reader. Only a pointer to
  // the values is passed on, so the vector must hold as many floats as g has voxels. The check is
  // an EXPECT because an ASSERT cannot return from a function with a result.
  std::string nifti(const std::string &name, const std::vector<float> &values, const NiftiGeometry &g = grid()) {
    Text error;
    EXPECT_TRUE(write_nifti_volume(path(name).c_str(), g, NiftiIntent(), values.data(), error));
    return path(name);
  }
  // Mask: inside at file positions 1, 6, 13 and 22 (value 200).
  static std::vector<float> mask_values() {
    std::vector<float> m(NV, 0.0f);
    // The first axis runs fastest, p = i + 4 (j + 3 k): position 6 is (2, 1, 0) and 22 is (2, 2,
    // 1). Both slices and all three rows thus hold a mask voxel.
    for (int p : {1, 6, 13, 22}) m[p] = 200.0f;
    return m;
  }
  // Image m, component h: 100 m + 10 h + p / 8 at file position p.
  static std::vector<float> image_values(int m, int h) {
    std::vector<float> v(NV);
    // Eighths are exact in binary, so values can be compared with EXPECT_EQ. Image 2, component 1
    // at p = 22 gives 200 + 10 + 2.75 = 212.75.
    for (int p = 0; p < NV; ++p) v[p] = 100.0f * m + 10.0f * h + p / 8.0f;
    return v;
  }
};

TEST_F(NiftiInputs, NiftiStudyFillsTheSameResponseAsItsRawTwinAndKeepsTheMeanUnderlay) {
  run.DimSPD = 2;
  run.TotalImg = 3;
  std::string raw_list, nifti_list;
  // Components run inside images, the order in which the list's lines are numbered by the reader.
  // Both lists are built in one loop so that they cannot drift apart.
  for (int m = 0; m < run.TotalImg; ++m)
    for (int h = 0; h < run.DimSPD; ++h) {
      const std::string stem = "img" + std::to_string(m) + std::to_string(h);
      raw_list += write_floats(stem + ".dat", image_values(m, h)) + "\n";
      nifti_list += nifti(stem + ".nii.gz", image_values(m, h)) + "\n";
    }

  Study raw;
  read_mask(run, write_floats("mask.dat", mask_values()).c_str(), raw);
  read_images(run, write_text("raw.txt", raw_list).c_str(), raw);
  // A copy is needed: console() returns the shared record, which the next line empties before the
  // second study prints.
  const std::string raw_console = console();
  console().clear();

  study.KeepUnderlay = true;
  read_mask(run, nifti("mask.nii.gz", mask_values()).c_str(), study);
  read_images(run, write_text("nifti.txt", nifti_list).c_str(), study);
  // The two studies read files with different names, so equal text also shows that no path is
  // echoed.
  EXPECT_EQ(console(), raw_console) << "the console does not change";
  EXPECT_TRUE(study.MaskIsNifti);
  EXPECT_EQ(study.NiftiImages, 6);
  // Fatal on failure, since the loop below indexes Response up to row 4.
  ASSERT_EQ(run.NopointSurNew, 4);
  for (int e = 1; e <= 4; ++e)
    for (int c = 1; c <= 6; ++c) EXPECT_EQ(study.Response[e][c], raw.Response[e][c]) << e << "," << c;
  EXPECT_EQ(study.ResponseMax, raw.ResponseMax);

  // Underlay: the mean of the three first-component images (10 h never enters).
  ASSERT_TRUE(study.UnderlayIsMean);
  ASSERT_EQ(study.Underlay.size(), static_cast<std::size_t>(NV));
  // Images 0, 100 and 200 average to 100, so p = 6 gives 100.75; with the second components mixed
  // in it would be 105.75. Positions outside the mask are checked too.
  for (int p = 0; p < NV; ++p) EXPECT_FLOAT_EQ(study.Underlay[p], 100.0f + p / 8.0f) << p;
}

TEST_F(NiftiInputs, RawImagesLeaveTheMaskAsUnderlay) {
  run.DimSPD = 1;
  run.TotalImg = 2;
  study.KeepUnderlay = true;
  read_mask(run, nifti("mask.nii", mask_values()).c_str(), study);
  // One NIfTI and one raw image: a single raw entry is enough to keep the mean from being used.
  // The last line has no line break and must still be read.
  const std::string list = nifti("a.nii", image_values(0, 0)) + "\n" + write_floats("b.dat", image_values(1, 0));
  read_images(run, write_text("list.txt", list).c_str(), study);
  EXPECT_FALSE(study.UnderlayIsMean);
  // The mask is kept with its file values, 200 inside, not reduced to 0 and 1.
  EXPECT_EQ(study.Underlay, mask_values());
  EXPECT_EQ(study.NiftiImages, 1);
}

TEST_F(NiftiInputs, VolumesOfAFourDimensionalFileAreListedWithSelectors) {
  // A 4-D series of two volumes, put together from two 3-D files: dim[0] = 4, dim[4] = 2 and
  // the second volume's values after the first's.
  std::string series = itest::read_file(nifti("a.nii", image_values(0, 0)));
  const std::string second = itest::read_file(nifti("b.nii", image_values(1, 0)));
  const short four = 4, two = 2;
  // In a NIfTI-1 header dim is an array of 16-bit integers from byte 40, so dim[4] is at 40 + 4 *
  // 2 = 48. Patching bytes works only on an uncompressed file, hence .nii.
  std::memcpy(&series[40], &four, 2);
  std::memcpy(&series[48], &two, 2);
  // 352 is the 348-byte header plus 4 extension bytes; what follows is the 24 floats of the second
  // volume.
  series += second.substr(352);
  std::ofstream(path("series.nii"), std::ios::binary) << series;

  run.DimSPD = 1;
  run.TotalImg = 3;
  read_mask(run, nifti("mask.nii", mask_values()).c_str(), study);
  // Selectors count from 0. The volumes are listed in reverse, so a reader that ignored the
  // selector or went by file order would fail.
  const std::string list = path("series.nii[1]") + "\n" + path("series.nii[0]") + "\n" + path("b.nii") + "\n";
  read_images(run, write_text("list.txt", list).c_str(), study);
  const int inside[4] = {1, 6, 13, 22};
  for (int e = 1; e <= 4; ++e) {
    // Response rows count from 1 and follow the mask voxels in file order: row 2 is position 6,
    // with 100.75, 0.75 and 100.75 in its three columns.
    EXPECT_EQ(study.Response[e][1], image_values(1, 0)[inside[e - 1]]);
    EXPECT_EQ(study.Response[e][2], image_values(0, 0)[inside[e - 1]]);
    EXPECT_EQ(study.Response[e][3], image_values(1, 0)[inside[e - 1]]);
  }

  // Without a selector the series is refused with its number of volumes.
  EXPECT_STOP(
      {
        study = Study();
        run.TotalImg = 1;
        read_mask(run, nifti("mask.nii", mask_values()).c_str(), study);
        read_images(run, write_text("one.txt", path("series.nii") + "\n").c_str(), study);
      },
      HasSubstr("STOP[Input: Image 0 component 0 (line 1 of the image list): NIfTI image " +
                path("series.nii") + " holds 2 volumes; list one of them as " + path("series.nii") +
                "[k], k = 0..1.]"));
}

TEST_F(NiftiInputs, RefusalsGoThroughTheInputPathNamingTheFile) {
  const std::vector<float> m = mask_values(), a = image_values(0, 0);
  struct Case {
    const char *name;
    bool nifti_mask;
    std::string image;  // the second image's list entry (the first is a NIfTI image on the grid)
    std::vector<std::string> message;
  };
  const std::string first = nifti("first.nii.gz", a);
  // A NIfTI-1 file whose magic says NIfTI-2: long enough to pass for a raw float32 volume.
  std::string damaged = itest::read_file(nifti("plain.nii", a));
  // The magic is at byte 344. The explicit length 4 keeps the closing zero byte, which a plain
  // literal would lose, and leaves the file size unchanged.
  damaged.replace(344, 4, std::string("n+2\0", 4));
  const std::string damaged_path = write_text("damaged.nii", damaged);
  const Case cases[] = {
      {"damaged magic: not read as a raw volume", true, damaged_path,
       {"Image 1 component 0 (line 2 of the image list): File " + damaged_path +
        " has a damaged NIfTI header: its size field gives a NIfTI-1 header (348 bytes) but its magic is "
        "\"n+2\\0\", not \"n+1\\0\" or \"ni1\\0\"."}},
      {"dims in another order", true, nifti("swapped.nii", std::vector<float>(NV), grid(-3.0, D1, D2)),
       {"Image 1 component 0 (line 2 of the image list): NIfTI image " + path("swapped.nii") +
        " has dims 3 x 4 x 2; the arguments give 4 x 3 x 2 (NIfTI order: VolDim2 x VolDim1 x VolDim3)."}},
      {"another grid than the NIfTI mask", true, nifti("moved.nii", a, grid(-2.99)),
       {"Image 1 component 0 (line 2 of the image list): NIfTI image " + path("moved.nii") + " is not on the grid of " +
            path("mask.nii.gz"),
        "voxel-to-world [2 0 0 -2.99] [0 3 0 5.5] [0 0 4 12]", "has dims 4 x 3 x 2, voxel-to-world [2 0 0 -3]"}},
      {"raw mask: NIfTI images must agree with each other", false, nifti("moved.nii", a, grid(-2.99)),
       {"NIfTI image " + path("moved.nii") + " is not on the grid of " + path("first.nii.gz")}},
      {"selector on a raw file", true, write_floats("raw.dat", a) + "[0]",
       {"Image 1 component 0 (line 2 of the image list) " + path("raw.dat") +
        "[0]: the volume selector [0] applies to NIfTI files; " + path("raw.dat") + " has no NIfTI header."}},
      {"selector beyond a 3-D file", true, first + "[1]",
       {"NIfTI image " + first + " holds 1 volume; the selector [1] is beyond the last, [0]."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A raw mask carries no grid, so in that case the first NIfTI image becomes the reference and
    // its name appears in the message.
    const std::string mask = c.nifti_mask ? nifti("mask.nii.gz", m) : write_floats("mask.dat", m);
    const std::string list = write_text("list.txt", first + "\n" + c.image + "\n");
    std::vector<testing::Matcher<const std::string &>> parts;
    for (const std::string &part : c.message) parts.push_back(HasSubstr(part));
    // The study is renewed inside the statement so that no grid from the previous case remains.
    // The log must begin with this case's own size line, followed by the refusal.
    EXPECT_STOP(
        {
          study = Study();
          console().clear();
          run.DimSPD = 1;
          run.TotalImg = 2;
          open_log();
          read_mask(run, mask.c_str(), study);
          read_images(run, list.c_str(), study);
        },
        AllOf(HasSubstr("STOP[Input: Image 1 component 0"), testing::AllOfArray(parts),
              HasSubstr("LOG[\nTotalImg=2, DimSPD=1\n\nImage 1 component 0")));
  }
}

TEST_F(NiftiInputs, NiftiMaskWithOtherDimsIsRefusedBeforeAnyImage) {
  // The swapped dims still give 24 voxels, so a check of the voxel count alone would accept this
  // file.
  const std::string mask = nifti("mask.nii", std::vector<float>(NV), grid(-3.0, D1, D2));
  EXPECT_STOP(
      {
        open_log();
        read_mask(run, mask.c_str(), study);
      },
      itest::refused("", "Mask: NIfTI image " + mask +
                             " has dims 3 x 4 x 2; the arguments give 4 x 3 x 2 (NIfTI order: VolDim2 x VolDim1 "
                             "x VolDim3)."));
}

}  // namespace
