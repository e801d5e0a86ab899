// What every text input (time points, design, constraints, image list) does with a path
// that is not a regular file.
#include <sys/stat.h>

#include <functional>

#include "support.h"

using namespace torva;
using itest::InputTest;
using itest::refused;

namespace {

class TextInputs : public InputTest {};

TEST_F(TextInputs, DirectoriesAndNonRegularFilesAreRefusedByName) {
  // A FIFO without a writer would block an open for ever, a device would feed the reader
  // without end, and a directory reads as an empty file: each is refused before it is read.
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char *what;
    std::function<void(const char *)> read;
  } readers[] = {
      {"Time-point file",
       [this](const char *p) {
         start_study(1, 2, 2, 3);
         read_time_points(run, p, study);
       }},
      {"Design matrix file",
       [this](const char *p) {
         run.TotalImg = 2;
         run.NoCovariate = 3;
         read_design(run, p, study);
       }},
      {"Constraint file",
       [this](const char *p) {
         start_study(1, 3, 2, 2);
         read_constraints(run, 1.0, p, study);
       }},
      {"Image list",
       [this](const char *p) {
         run.TotalImg = 2;
         run.DimSPD = 1;
         read_images(run, p, study);
       }},
  };
  const struct {
    std::string path;
    const char *problem;
  } kinds[] = {
      {dir_, "is a directory; a regular text file is needed."},
      {"/dev/zero", "is not a regular file (a device, FIFO or socket); a regular text file is needed."},
      {fifo, "is not a regular file (a device, FIFO or socket); a regular text file is needed."},
  };
  for (const auto &r : readers)
    for (const auto &k : kinds) {
      SCOPED_TRACE(std::string(r.what) + " " + k.path);
      EXPECT_STOP(
          {
            open_log();
            r.read(k.path.c_str());
          },
          refused("", std::string(r.what) + " " + k.path + " " + k.problem));
      study = Study();
    }
}

}  // namespace
