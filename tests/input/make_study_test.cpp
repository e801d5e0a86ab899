// The example-study generator: deterministic output that the readers accept as it is.
#include <sys/wait.h>

#include <cmath>
#include <map>

#include "support.h"

using namespace torva;
using itest::InputTest;

namespace {

// A status of -1 means the generator could not be started or did not exit normally, so it differs
// from the 0 and 2 the tests expect. The text holds standard output and standard error together.
struct GenRun {
  int status = -1;
  std::string out;
};

GenRun run_generator(const std::string &options) {
  GenRun r;
  // The shell splits this line, so a directory containing a space would reach the generator as two
  // arguments.
  const std::string command = std::string(TORVA_MAKE_STUDY) + " " + options + " 2>&1";
  std::FILE *p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Called after the loop has read to the end of the output; closing the pipe sooner could cut off
  // a generator that is still writing.
  const int w = pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

// Splits at white space, which turns the printed argument line into numbered arguments. A path
// with a space in it would shift the ones that follow.
std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> w;
  std::istringstream in(text);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Every regular file of a directory (not recursive) with its bytes.
std::map<std::string, std::string> files_of(const std::string &dir) {
  // Keyed by file name, so two directories compare equal whatever order the system lists their
  // entries in.
  std::map<std::string, std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = itest::read_file(e.path().string());
  return files;
}

class MakeStudy : public InputTest {};

TEST_F(MakeStudy, SameOptionsGiveTheSameBytes) {
  const std::string options = " --seed 5 --dimspd 2 --width 16 --images 1-3";
  const GenRun a = run_generator("--out " + path("a") + options);
  ASSERT_EQ(a.status, 0) << a.out;
  const auto first = files_of(path("a"));
  // Writes into the directory that is already filled, so the comparison also covers replacing
  // existing files.
  const GenRun again = run_generator("--out " + path("a") + options);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, a.out);
  EXPECT_TRUE(files_of(path("a")) == first);

  // Another directory: the same files, the list naming the new directory.
  const GenRun b = run_generator("--out " + path("b") + options);
  ASSERT_EQ(b.status, 0) << b.out;
  auto second = files_of(path("b"));
  ASSERT_EQ(second.size(), first.size());
  std::string list = second["images.txt"];
  // Replaces the directory but keeps its slash. The loop ends because each pass removes one
  // mention of the second directory. The image list is the one file allowed to differ between the
  // two, and only by that path.
  for (std::size_t at; (at = list.find(path("b") + "/")) != std::string::npos;)
    list.replace(at, path("b").size(), path("a"));
  second["images.txt"] = list;
  EXPECT_TRUE(second == first);

  // Another seed: other images.
  const GenRun c = run_generator("--out " + path("c") + " --seed 6 --dimspd 2 --width 16 --images 1-3");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_NE(itest::read_file(path("c") + "/img_0_0.dat"), first.at("img_0_0.dat"));
}

TEST_F(MakeStudy, HelpAndBadOptions) {
  const GenRun help = run_generator("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::HasSubstr("usage: torva_make_study --out DIR"));
  // Status 2 is the generator's own refusal, distinct from the -1 of a run that never started.
  EXPECT_EQ(run_generator("--seed 3").status, 2);  // no --out
  EXPECT_EQ(run_generator("--out " + path("x") + " --width 12").status, 2);
  // Whole-number voxels have no way to hold NaN or infinity, so poison does not go with 8-bit
  // images.
  EXPECT_EQ(run_generator("--out " + path("x") + " --poison --width 8").status, 2);
}

struct StudyCase {
  const char *name;
  const char *options;
};

// Reads a generated study through every reader, as the run does, and checks what the
// generator promises about it.
TEST_F(MakeStudy, StudiesReadBackThroughTheReaders) {
  // The order of the last two cases matters: the masked one is compared with the voxel count and
  // maximum kept from the plain poison one, and both use seed 11 so that their images agree.
  const StudyCase cases[] = {
      {"default", ""},
      {"two components, 16-bit images and mask", "--seed 3 --dimspd 2 --width 16 --mask-width 16"},
      {"three components, 8-bit images, float mask", "--seed 4 --dimspd 3 --width 8 --mask-width 32 --grid 7x5x4 "
                                                     "--subjects 6 --images 3-5 --no-single-image --constant 3"},
      {"poison", "--seed 11 --poison"},
      {"poison masked", "--seed 11 --poison-masked"},
  };
  int poison_count = -1;
  double poison_max = -1.0;
  for (const StudyCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(std::string("s") + std::to_string(&c - cases));
    const GenRun r = run_generator("--out " + dir + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    // The 14 words are the arguments in order: DimSPD, subjects, covariates, MaxTimePoint, the
    // time, design and mask files, the image list, the constraint count and file, the result
    // directory and the three grid sizes.
    const std::vector<std::string> a = words(r.out);
    ASSERT_EQ(a.size(), 14u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(a[4], dir + "/time_points.txt");
    EXPECT_EQ(a[10], dir + "/results");
    EXPECT_TRUE(std::filesystem::is_directory(a[10]));
    const std::string opts = c.options;
    // This search also finds --poison-masked, so it is true for both poison cases. The checks
    // below therefore add !masked where they mean the plain one.
    const bool poison = opts.find("--poison") != std::string::npos;
    const bool masked = opts.find("--poison-masked") != std::string::npos;

    
    study = Study();
    itest::reset_sizes(run);
    start_study(std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
    EXPECT_EQ(run.NoCovariate, 3);
    ASSERT_NO_THROW({
      ASSERT_TRUE(read_time_points(run, a[4].c_str(), study));
      ASSERT_TRUE(read_design(run, a[5].c_str(), study));
      run.VolDim1 = std::stoi(a[11]);
      run.VolDim2 = std::stoi(a[12]);
      run.VolDim3 = std::stoi(a[13]);
      read_mask(run, a[6].c_str(), study);
      read_images(run, a[7].c_str(), study);
      read_constraints(run, std::stod(a[8]), a[9].c_str(), study);
      check_study(run, study);
    });

    // Subjects: MaxTimePoint is the largest count; by default one subject has one image.
    int largest = 0, singles = 0;
    for (int s = 1; s <= run.NoSubject; ++s) {
      largest = std::max(largest, study.TimeCount[s]);
      // Adds 1 for a subject with exactly one image and 0 otherwise.
      singles += study.TimeCount[s] == 1;
    }
    EXPECT_EQ(largest, run.MaxTimePoint);
    if (opts.find("--no-single-image") == std::string::npos) EXPECT_EQ(singles, 1);
    else EXPECT_EQ(singles, 0);

    // Design: intercept, group 0/1 with both groups present, time.
    int in_group = 0;
    // Counts images, not subjects, in group 1. The two bounds after the loop make sure neither
    // group is empty.
    for (int row = 0; row < run.TotalImg; ++row) {
      EXPECT_EQ(study.Design[row][0], 1.0f);
      EXPECT_TRUE(study.Design[row][1] == 0.0f || study.Design[row][1] == 1.0f);
      in_group += study.Design[row][1] == 1.0f;
    }
    EXPECT_GT(in_group, 0);
    EXPECT_LT(in_group, run.TotalImg);

    // Mask: some voxels outside, the grid's corner among them.
    EXPECT_GT(run.NopointSurNew, 10);
    EXPECT_LT(run.NopointSurNew, run.NoVoxel);
    EXPECT_EQ(study.MaskVolume[0][0][0], 0.0f);

    // Responses: the constant voxels, alternately all 0 and all at ResponseMax (so that the
    // constancy test of step 1 sees scaled values of exactly 10); NaN and +Inf only with
    // --poison (unmasked).
    int constant_rows = 0, zero_rows = 0, top_rows = 0, nans = 0, infs = 0;
    for (int e = 1; e <= run.NopointSurNew; ++e) {
      // A row stays constant while its values equal the first one. NaN equals nothing, itself
      // included, so a row holding one is not counted as constant, even when the NaN comes first.
      bool constant = true;
      for (int col = 1; col <= run.TotalImg * run.DimSPD; ++col) {
        const float v = study.Response[e][col];
        nans += std::isnan(v);
        infs += std::isinf(v) && v > 0;
        if (!(v == study.Response[e][1])) constant = false;
      }
      constant_rows += constant;
      zero_rows += constant && study.Response[e][1] == 0.0f;
      top_rows += constant && study.Response[e][1] == study.ResponseMax;
    }
    const int constants = opts.find("--constant 3") != std::string::npos ? 3 : 2;
    EXPECT_EQ(constant_rows, constants);
    // The zero rows come first in the alternation and take the odd one: 3 constant voxels give 2
    // at zero and 1 at the maximum, and 2 give one of each.
    EXPECT_EQ(zero_rows, (constants + 1) / 2);
    EXPECT_EQ(top_rows, constants / 2);
    EXPECT_EQ(nans, poison && !masked ? 1 : 0);
    EXPECT_EQ(infs, poison && !masked ? 1 : 0);
    // Holds in the plain poison case too, where +Inf is among the responses, so the maximum has to
    // leave it out.
    EXPECT_TRUE(std::isfinite(study.ResponseMax));
    // The option --mask-width does not match here, because its -width follows a letter rather than
    // a second dash. For 8-bit images 255 is the largest value possible; 16-bit ones must go
    // beyond it.
    if (opts.find("--width 8") != std::string::npos) {
      EXPECT_LE(study.ResponseMax, 255.0);
      EXPECT_GT(study.ResponseMax, 100.0);
    } else if (opts.find("--width 16") != std::string::npos) {
      EXPECT_GT(study.ResponseMax, 255.0);
    }
    if (poison && !masked) {
      poison_count = run.NopointSurNew;
      poison_max = study.ResponseMax;
    }
    if (masked) {  // the same images with the two poisoned voxels outside the mask
      // One voxel carries the NaN and another the infinity, so the mask loses exactly two. The
      // maximum is the same because neither counted towards it before.
      EXPECT_EQ(run.NopointSurNew, poison_count - 2);
      EXPECT_EQ(study.ResponseMax, poison_max);
    }

    // Constraints: the group coefficient of every component, listed block the identity.
    EXPECT_EQ(run.NoConstraint, run.DimSPD);
    // Parameters are grouped by component, three covariates each, with the group covariate second.
    // Row 0 therefore has its 1 in column 1, row 1 in column 4 and row 2 in column 7.
    for (int k = 0; k < run.NoConstraint; ++k)
      for (int m = 0; m < run.NoParam; ++m) EXPECT_EQ(study.ConstraintMatrix[k][m], m == k * 3 + 1 ? 1.0f : 0.0f);
    EXPECT_THAT(console(), testing::Not(testing::HasSubstr("choldc failed")));
    // Keeps this case's text out of the console check of the next one.
    console().clear();
  }
}

// The group effect is clearly visible in the default study: at the voxel of largest group
// difference, group 1 exceeds group 0 by more than half the default amplitude of 60.
TEST_F(MakeStudy, DefaultGroupEffectStandsOut) {
  const GenRun r = run_generator("--out " + path("g"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> a = words(r.out);
  ASSERT_EQ(a.size(), 14u);
  start_study(1, std::stoi(a[1]), 3, std::stoi(a[3]));
  ASSERT_NO_THROW({
    ASSERT_TRUE(read_time_points(run, a[4].c_str(), study));
    ASSERT_TRUE(read_design(run, a[5].c_str(), study));
    run.VolDim1 = std::stoi(a[11]);
    run.VolDim2 = std::stoi(a[12]);
    run.VolDim3 = std::stoi(a[13]);
    read_mask(run, a[6].c_str(), study);
    read_images(run, a[7].c_str(), study);
  });
  // Starts below any difference the images could give, so the first voxel replaces it even if its
  // difference is negative.
  double best = -1e30;
  for (int e = 1; e <= run.NopointSurNew; ++e) {
    double sum[2] = {0, 0};
    int n[2] = {0, 0};
    for (int m = 0; m < run.TotalImg; ++m) {
      // The design row counts from 0 and the response column from 1, hence m + 1. With one
      // component, each image has a single column.
      const int g = study.Design[m][1] == 1.0f;
      sum[g] += study.Response[e][m + 1];
      ++n[g];
    }
    // The difference keeps its sign, so a voxel where group 0 is the higher one cannot pass for
    // the effect.
    best = std::max(best, sum[1] / n[1] - sum[0] / n[0]);
  }
  // The upper bound catches an effect far beyond the amplitude, such as one from misread or
  // wrongly scaled voxels.
  EXPECT_GT(best, 30.0);
  EXPECT_LT(best, 100.0);
}

// --nifti writes the same study as NIfTI: every element type the generator writes reads back
// to the raw twin's values.
TEST_F(MakeStudy, NiftiStudyHoldsTheRawStudysValues) {
  const std::string options = " --seed 9 --grid 5x6x4 --subjects 3 --dimspd 2 --width 16 --mask-width 32";
  const GenRun raw = run_generator("--out " + path("raw") + options);
  const GenRun nii = run_generator("--out " + path("nii") + options + " --nifti");
  ASSERT_EQ(raw.status, 0) << raw.out;
  ASSERT_EQ(nii.status, 0) << nii.out;
  const std::vector<std::string> a = words(raw.out), b = words(nii.out);
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b[6], path("nii") + "/mask.nii.gz");
  EXPECT_EQ(probe_volume(b[6].c_str()), VolumeFormat::Nifti1);
  // Compares the sizes and the constraint count. The remaining arguments are paths, which differ
  // with the directory.
  for (int i : {0, 1, 2, 3, 8, 11, 12, 13}) EXPECT_EQ(a[i], b[i]) << i;

  // Receives the NIfTI mask and images, while run is shared by both reads. Each mask is read right
  // before its own images because it sets the voxel count they use, and the loop at the end relies
  // on the two masks giving the same voxels.
  Study twin;
  ASSERT_NO_THROW({
    start_study(2, std::stoi(a[1]), 3, std::stoi(a[3]));
    ASSERT_TRUE(read_time_points(run, a[4].c_str(), study));
    run.VolDim1 = 5;
    run.VolDim2 = 6;
    run.VolDim3 = 4;
    read_mask(run, a[6].c_str(), study);
    read_images(run, a[7].c_str(), study);
    read_mask(run, b[6].c_str(), twin);
    read_images(run, b[7].c_str(), twin);
  });
  EXPECT_TRUE(twin.MaskIsNifti);
  // One volume for each component of each image, and there are two components.
  EXPECT_EQ(twin.NiftiImages, run.TotalImg * 2);
  NiftiHeader hdr;
  Text error;
  ASSERT_TRUE(read_nifti_header(b[6].c_str(), hdr, error));
  EXPECT_EQ(hdr.datatype, 16) << "a 32-bit mask is float32";
  double t[4][4];
  geometry_transform(hdr.geometry, t);
  EXPECT_EQ(t[0][0], 2.0);
  EXPECT_EQ(t[2][2], 2.5);
  // The grid is 5 x 6 x 4, so the 6 in this offset shows that the first axis of the transform runs
  // along VolDim2.
  EXPECT_EQ(t[0][3], -5.0) << "the grid's centre at the origin: -(6 - 1) x 2 mm / 2";
  // ASSERT ends the test at the first differing value instead of reporting thousands of them.
  for (int e = 1; e <= run.NopointSurNew; ++e)
    for (int c = 1; c <= run.TotalImg * 2; ++c) ASSERT_EQ(twin.Response[e][c], study.Response[e][c]) << e << "," << c;
  EXPECT_EQ(twin.ResponseMax, study.ResponseMax);
}

}  // namespace
