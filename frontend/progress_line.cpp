// The progress line of the host builds on standard error.
#include "frontend/frontend.h"

#include <chrono>
#include <cstdio>

namespace torva {
namespace frontend {

// A negative done erases the line and returns before the clock is read; a done of 0 restarts the
// clock that later calls measure from.
void progress_line(ProgressLine &state, const char *what, long done, long total) {
  char line[160];
  if (done < 0) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    state.shown = false;
    return;
  }
  std::fflush(stdout);  // console text printed so far comes before the line
  const auto now = std::chrono::steady_clock::now();
  if (done == 0) state.start = now;
  const double seconds = std::chrono::duration<double>(now - state.start).count();
  // Both tests guard the divisions below: a zero done would make the rate zero.
  if (done == 0 || seconds <= 0.0) {
    std::snprintf(line, sizeof line, "\r%s: %ld/%ld voxels\033[K", what, done, total);
  } else {
    const double rate = static_cast<double>(done) / seconds;
    // With 200 of 1000 voxels done after 4 s, the rate is 50 and 800 / 50 = 16 s are left.
    const double left = static_cast<double>(total - done) / rate;
    std::snprintf(line, sizeof line, "\r%s: %ld/%ld voxels, %.0f voxels/s, about %.0f s left\033[K",
                  what, done, total, rate, left);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  state.shown = true;
}

// Clearing shown keeps a second text from erasing again; the next progress_line call redraws.
void print_beside_progress(ProgressLine &state, const char *text) {
  if (state.shown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    state.shown = false;
  }
  std::fputs(text, stdout);
}

}  // namespace frontend
}  // namespace torva
