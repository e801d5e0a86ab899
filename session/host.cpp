#include "session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "session/worker_output.h"

namespace torva {

namespace {

void std_print(void *, const char *text) { std::fputs(text, stdout); }

// Waits for one line of standard input; returns at end of input so that scripts never hang.
void std_pause(void *) {
  std::fflush(stdout);
  int c;
  do c = std::getchar();
  while (c != '\n' && c != EOF);
}

// Standard error is unbuffered and fputs takes no heap memory.
void std_diagnostic(void *, DiagnosticLevel, const char *text) { std::fputs(text, stderr); }

double std_no_scalar(void *, int) { return 0.0; }
char *std_no_text(void *, int) { return static_cast<char *>(std::calloc(1, 1)); }

const HostOps StandAlone = {nullptr,     std_print, std_pause, std_no_scalar, std_no_text,   std::malloc,
                            std::calloc, std::free, nullptr,   std_diagnostic};

// The worker output of the calling thread while it runs a block of a voxel loop (null
// outside one). Per thread, not per run: a thread works for one run at a time, and the loop
// that sets it clears it again before the thread does anything else.
thread_local WorkerOutput *ThisWorker = nullptr;

// Appends n bytes to the text log, keeping it zero-terminated; drops them when the heap is
// exhausted.
void append_log_text(Text &t, const char *p, std::size_t n) {
  try {
    if (!t.empty()) t.pop_back();
    t.insert(t.end(), p, p + n);
    t.push_back('\0');
  } catch (const std::bad_alloc &) {
    if (t.empty() || t.back() != '\0') t.push_back('\0');
  }
}

// Writes all n bytes to fd; false with errno set when the system refuses.
bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies text into out (capacity bytes), cutting it to capacity - 1 bytes that end in "...".
void copy_cut(char *out, std::size_t capacity, const char *text) {
  const std::size_t n = std::strlen(text);
  if (n < capacity) {
    std::memcpy(out, text, n + 1);
    return;
  }
  std::memcpy(out, text, capacity - 1);
  std::memcpy(out + capacity - 4, "...", 4);
}

// Closes the log without a check; a signal arriving meanwhile sees no descriptor.
void close_run_log_quietly(Session &s) {
  s.log_text = nullptr;
  const int fd = s.log_fd;
  s.log_fd = -1;
  if (fd >= 0) ::close(fd);
}

// A write or close of the log failed with errno err: the log is closed, the reason shown on
// the console and the run stopped. Uses no heap memory.
[[noreturn]] void run_log_failure(const Run &run, int err) {
  close_run_log_quietly(run.session);
  char message[PATH_MAX + 256];
  std::snprintf(message, sizeof message, "Cannot write the run log %s: %s", run.session.log_path,
                std::strerror(err));
  host_printf(run, "%s\n", message);
  stop_run(StopKind::Output, message);
}

// Formats one log entry (newline appended when asked) and writes it with one write(2).
void log_vwrite(const Run &run, bool newline, const char *fmt, va_list ap) {
  Session &s = run.session;
  if (s.log_fd < 0 && !s.log_text) return;
  char line[2048];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(line, sizeof line - 1, fmt, copy);
  va_end(copy);
  const char *text = line;
  char *heap = nullptr;
  std::size_t length = 0;
  if (n < 0) {
    line[0] = '\0';
  } else if (static_cast<std::size_t>(n) < sizeof line - 1) {
    length = static_cast<std::size_t>(n);
  } else {
    heap = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 2));
    if (heap) {
      std::vsnprintf(heap, static_cast<std::size_t>(n) + 1, fmt, ap);
      text = heap;
      length = static_cast<std::size_t>(n);
    } else {
      length = sizeof line - 2;  // cut: the heap is exhausted
    }
  }
  char *buffer = heap ? heap : line;
  if (newline) buffer[length++] = '\n';
  if (s.log_text) {
    append_log_text(*s.log_text, text, length);
    std::free(heap);
    return;
  }
  const bool ok = write_all(s.log_fd, text, length);
  const int err = errno;
  std::free(heap);
  if (!ok) run_log_failure(run, err);
}

}  // namespace

const HostOps &standalone_host() { return StandAlone; }

double host_scalar(const Run &run, int index) { return host(run).get_scalar(host(run).context, index); }
char *host_text(const Run &run, int index) { return host(run).get_text(host(run).context, index); }
void host_free_text(const Run &run, char *text) {
  if (text) host(run).host_free(text);
}

namespace {

// Formats fmt and ap and hands the text to show(text): on the stack when it fits, so
// that a stop's message shows when the heap is exhausted; longer text takes a heap block or,
// failing that, is cut.
template <typename Show>
void show_formatted(const Show &show, const char *fmt, va_list ap) {
  char text[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);
  char *heap = nullptr;
  if (n >= static_cast<int>(sizeof text)) {
    heap = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
    if (heap) std::vsnprintf(heap, static_cast<std::size_t>(n) + 1, fmt, ap);
  }
  if (n < 0) text[0] = '\0';
  show(heap ? heap : text);
  std::free(heap);
}

}  // namespace

void host_printf(const Run &run, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ThisWorker) {
    ThisWorker->console.appendv(fmt, ap);
  } else {
    const HostOps &h = host(run);
    show_formatted([&h](const char *text) { h.print(h.context, text); }, fmt, ap);
  }
  va_end(ap);
}

void host_diagnostic(const Run &run, DiagnosticLevel level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ThisWorker) {
    ThisWorker->diagnostics[level == DiagnosticLevel::Warning ? 1 : 0].appendv(fmt, ap);
  } else {
    const HostOps &h = host(run);
    show_formatted(
        [&h, level](const char *text) { (h.diagnostic ? h.diagnostic : std_diagnostic)(h.context, level, text); },
        fmt, ap);
  }
  va_end(ap);
}

void host_pause(const Run &run) { host(run).pause(host(run).context); }

void host_progress(const Run &run, const char *what, long done, long total) {
  const HostOps &h = host(run);
  if (!h.progress) return;
  // The host's operation may start an analysis of its own on this thread (a Python callback):
  // that run's text is its own, never held back as this loop's.
  WorkerOutput *const worker = ThisWorker;
  ThisWorker = nullptr;
  try {
    h.progress(h.context, what, done, total);
  } catch (...) {
    ThisWorker = worker;
    throw;
  }
  ThisWorker = worker;
}

WorkerText::~WorkerText() { std::free(data); }

void WorkerText::append(const char *text) {
  const std::size_t n = std::strlen(text);
  if (size + n + 1 > cap) {
    std::size_t want = cap ? cap : 256;
    while (want < size + n + 1) want *= 2;
    char *grown = static_cast<char *>(std::realloc(data, want));
    if (!grown) return;  // the held text is lost, the run itself goes on
    data = grown;
    cap = want;
  }
  std::memcpy(data + size, text, n + 1);
  size += n;
}

void WorkerText::appendv(const char *fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    append(small);
    return;
  }
  char *big = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (!big) return;
  std::vsnprintf(big, static_cast<std::size_t>(n) + 1, fmt, ap);
  append(big);
  std::free(big);
}

WorkerOutput *worker_output() { return ThisWorker; }
void set_worker_output(WorkerOutput *output) { ThisWorker = output; }

void stop_output(const Run &run, const char *fmt, ...) {
  char message[StopText::Capacity];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  host_printf(run, "%s\n", message);
  run_log_line(run, "%s", message);
  stop_run(StopKind::Output, message);
}

void show_numeric_stop(const Run &run, RunStop &stop) {
  if (!stop.numeric) return;
  stop.numeric = false;
  host_diagnostic(run, DiagnosticLevel::Info, "Numerical Recipes run-time error...\n");
  host_diagnostic(run, DiagnosticLevel::Info, "%s\n", stop.message.data());
  host_diagnostic(run, DiagnosticLevel::Info, "...now exiting to system...\n");
  host_printf(run, "%s", stop.message.data());
}

void stop_numeric(StopKind kind, const char *message) {
  if (ThisWorker) {
    WorkerText &info = ThisWorker->diagnostics[0];
    info.append("Numerical Recipes run-time error...\n");
    info.append(message);
    info.append("\n...now exiting to system...\n");
    ThisWorker->console.append(message);
    stop_run(kind, message);
  }
  RunStop stop;
  stop.kind = kind;
  stop.numeric = true;
  copy_cut(stop.message.text, StopText::Capacity, message);
  throw stop;
}

void stop_run(StopKind kind, const char *message) {
  if (ThisWorker) {
    ThisWorker->stopped = true;
    ThisWorker->kind = kind;
    ThisWorker->message.append(message);
    throw WorkerStopped{};
  }
  RunStop stop;
  stop.kind = kind;
  copy_cut(stop.message.text, StopText::Capacity, message);
  throw stop;
}

bool run_log_open(const Run &run, const char *path) {
  // In a group of processes the log is rank 0's alone.
  if (!is_root_process(run)) return true;
  run_log_discard(run);
  copy_cut(run.session.log_path, sizeof run.session.log_path, path);
  const int fd = create_fresh_file(path);
  run.session.log_fd = fd;
  return fd >= 0;
}

void run_log_open_text(const Run &run, Text &text) {
  run_log_discard(run);
  text.assign(1, '\0');
  run.session.log_text = &text;
}

void run_log_line(const Run &run, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(run, true, fmt, ap);
  va_end(ap);
}

void run_log_raw(const Run &run, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(run, false, fmt, ap);
  va_end(ap);
}

void run_log_close(const Run &run) {
  Session &s = run.session;
  s.log_text = nullptr;
  const int fd = s.log_fd;
  if (fd < 0) return;
  s.log_fd = -1;
  if (::close(fd) != 0) run_log_failure(run, errno);
}

void run_log_discard(const Run &run) noexcept { close_run_log_quietly(run.session); }

bool run_log_is_open(const Run &run) { return run.session.log_fd >= 0 || run.session.log_text; }

int partial_file_set(const Run &run, const char *path) {
  Session &s = run.session;
  const std::size_t n = std::strlen(path);
  if (n >= PATH_MAX) return -1;
  for (int slot = 0; slot < PartialFileSlots; ++slot) {
    if (s.partial_kept[slot]) continue;
    std::memcpy(s.partial_file[slot], path, n + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.partial_kept[slot] = 1;
    return slot;
  }
  return -1;
}

void partial_file_clear(const Run &run, int slot) {
  if (slot >= 0 && slot < PartialFileSlots) run.session.partial_kept[slot] = 0;
}

namespace {

// "INTERRUPTED: the run was stopped by <how> before it completed.\n" into line (at most 64
// bytes of how); the length. Async-signal-safe.
std::size_t interrupted_line(char (&line)[128], const char *how) {
  static const char head[] = "INTERRUPTED: the run was stopped by ";
  static const char tail[] = " before it completed.\n";
  std::size_t n = 0;
  for (const char *p = head; *p && n < sizeof line; ++p) line[n++] = *p;
  for (const char *p = how; *p && n < 64; ++p) line[n++] = *p;
  for (const char *p = tail; *p && n < sizeof line; ++p) line[n++] = *p;
  return n;
}

}  // namespace

void run_interrupted(const Run &run, const char *signal_name) {
  const Session &s = run.session;
  const int fd = s.log_fd;
  if (fd >= 0) {
    char line[128];
    const std::size_t n = interrupted_line(line, signal_name);
    const int saved = errno;
    write_all(fd, line, n);
    errno = saved;
  }
  for (int slot = 0; slot < PartialFileSlots; ++slot)
    if (s.partial_kept[slot]) {
      const int saved = errno;
      ::unlink(s.partial_file[slot]);
      errno = saved;
    }
}

void run_log_interrupted(const Run &run, const char *how) {
  run_log_line(run, "INTERRUPTED: the run was stopped by %s before it completed.", how);
}

int create_fresh_file(const char *path) {
  // A link or file put back between the removal and the creation is removed again; a
  // folder where that keeps happening gets EEXIST.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Only a file or a link is removed; a directory, device, pipe or socket is left alone.
    struct stat st;
    if (::lstat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
      }
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        return -1;
      }
      if (::unlink(path) != 0 && errno != ENOENT) return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace torva
