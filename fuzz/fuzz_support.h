// Shared parts of the in-process fuzz targets: a host that discards the console, the input
// handed to a reader as a file, and the leading bytes that choose the run's sizes.
#ifndef TORVA_FUZZ_FUZZ_SUPPORT_H
#define TORVA_FUZZ_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

namespace fuzz {

inline void discard(void *, const char *) {}
inline void no_pause(void *) {}

// A host whose console and "pause" do nothing (the stand-alone defaults otherwise), for the
// run each input makes: `torva::Run run(&fuzz::quiet_host());` starts at zero sizes.
inline const torva::HostOps &quiet_host() {
  static const torva::HostOps ops = [] {
    torva::HostOps o = torva::standalone_host();
    o.print = discard;
    o.pause = no_pause;
    return o;
  }();
  return ops;
}

// The leading bytes of an input, taken one at a time (0 once they run out), and the rest.
struct Bytes {
  const std::uint8_t *data;
  std::size_t size;
  std::uint8_t take() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

// Writes bytes into an in-memory file of this process and returns a path that opens it
// afresh (offset 0) each time: no disk, and nothing to clean up.
inline const char *as_file(const std::uint8_t *data, std::size_t size) {
  static int fd = -1;
  static char path[64];
  if (fd < 0) {
    fd = memfd_create("torva_fuzz_input", 0);
    if (fd < 0) std::abort();
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  }
  if (ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return path;
}

// Runs a reader; a stop of the run (a refusal) is an expected outcome.
template <typename F>
void run_reader(F reader) {
  try {
    reader();
  } catch (const torva::RunStop &) {
  }
}

}  // namespace fuzz

#endif
