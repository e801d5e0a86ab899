// The progress line of the host builds on standard error.
#include "frontend/frontend.h"

#include <chrono>
#include <cstdio>

namespace torva {
namespace frontend {

namespace {

// Process-wide, as standard error is: when the step on show began, and whether a progress
// line stands there now.
std::chrono::steady_clock::time_point ProgressStart;
bool ProgressShown = false;

}  // namespace

void progress_line(const char *what, long done, long total) {
  char line[160];
  if (done < 0) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    ProgressShown = false;
    return;
  }
  std::fflush(stdout);  // console text printed so far comes before the line
  const auto now = std::chrono::steady_clock::now();
  if (done == 0) ProgressStart = now;
  const double seconds = std::chrono::duration<double>(now - ProgressStart).count();
  if (done == 0 || seconds <= 0.0) {
    std::snprintf(line, sizeof line, "\r%s: %ld/%ld voxels\033[K", what, done, total);
  } else {
    const double rate = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - done) / rate;
    std::snprintf(line, sizeof line, "\r%s: %ld/%ld voxels, %.0f voxels/s, about %.0f s left\033[K",
                  what, done, total, rate, left);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  ProgressShown = true;
}

void print_beside_progress(const char *text) {
  if (ProgressShown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    ProgressShown = false;
  }
  std::fputs(text, stdout);
}

}  // namespace frontend
}  // namespace torva
