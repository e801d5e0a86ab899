/*
 * Formats console, diagnostic and run log text and raises the stop that ends a run. Host
 * operations go through one table, which falls back to the C library when no host is installed.
 * While a worker thread has a held output set, its printing and its stop are stored there instead
 * of reaching the host.
 */
#include "base/host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/held.h"

namespace torva {

namespace {

void std_print(const char *text) { std::fputs(text, stdout); }

// Waits for one line of standard input; returns at end of input so that scripts never hang.
void std_pause() {
  std::fflush(stdout);
  int c;
  do c = std::getchar();
  while (c != '\n' && c != EOF);
}

double std_no_scalar(int) { return 0.0; }
char *std_no_text(int) { return static_cast<char *>(std::calloc(1, 1)); }

const HostOps StandAlone = {std_print,   std_pause,   std_no_scalar, std_no_text,
                            std::malloc, std::calloc, std::free,     nullptr};

// One pointer per thread, so workers fill separate buffers without locking; null means text goes
// straight out.
thread_local HeldOutput *Held = nullptr;

const HostOps *Current = &StandAlone;

std::FILE *RunLog = nullptr;

void close_run_log() {
  if (RunLog) std::fclose(RunLog);
  RunLog = nullptr;
}

// Measures first, then writes from offset at, replacing whatever followed it. The first pass reads
// a copy because a va_list cannot be read twice.
void vformat(Text &t, std::size_t at, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) n = 0;
  t.resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(t.data() + at, static_cast<std::size_t>(n) + 1, fmt, ap);
}

}  // namespace

const char *text_printf(Text &t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vformat(t, 0, fmt, ap);
  va_end(ap);
  return t.data();
}

const char *text_vprintf(Text &t, const char *fmt, va_list ap) {
  vformat(t, 0, fmt, ap);
  return t.data();
}

const char *text_appendf(Text &t, const char *fmt, ...) {
  // Appending starts on the old terminating zero: with "abc" held, at is 3, and adding "de"
  // resizes the text to 6 characters including the new zero.
  const std::size_t at = t.empty() ? 0 : std::strlen(t.data());
  va_list ap;
  va_start(ap, fmt);
  vformat(t, at, fmt, ap);
  va_end(ap);
  return t.data();
}

// Only the pointer is kept, so the table must outlive its use; null restores the stand-alone
// operations.
void set_host(const HostOps *ops) { Current = ops ? ops : &StandAlone; }
const HostOps &host() { return *Current; }

void host_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (Held) {
    Held->console.appendv(fmt, ap);
    va_end(ap);
    return;
  }
  Text t;
  vformat(t, 0, fmt, ap);
  va_end(ap);
  Current->print(t.data());
}

void host_pause() { Current->pause(); }

void host_progress(const char *what, long done, long total) {
  if (Current->progress) Current->progress(what, done, total);
}

HeldText::~HeldText() { std::free(data); }

void HeldText::append(const char *text) {
  const std::size_t n = std::strlen(text);
  if (size + n + 1 > cap) {
    // Capacity starts at 256 and doubles: a first text of 300 characters needs 301 bytes and gets
    // 512.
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

void HeldText::appendv(const char *fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // A result of 511 characters still fits with its zero; 512 or more takes the heap path, where ap
  // is still unread.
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

HeldOutput *held_output() { return Held; }
void set_held_output(HeldOutput *held) { Held = held; }

void stop_run(int status, const char *id, const char *message) {
  // In a worker the details are recorded before the throw, since WorkerStopped itself carries
  // nothing.
  if (Held) {
    Held->stopped = true;
    Held->status = status;
    Held->id = id;
    Held->message.append(message);
    throw WorkerStopped{};
  }
  const std::size_t n = std::strlen(message);
  // The message is copied with its terminating zero, but id is kept as a pointer and must outlive
  // the exception.
  RunStop stop{status, id, Text(message, message + n + 1)};
  throw stop;
}

bool run_log_open(const char *path) {
  // Closes a log that is already open, so reopening does not leak its handle.
  run_log_close();
  RunLog = std::fopen(path, "w");
  return RunLog != nullptr;
}

void run_log_line(const char *fmt, ...) {
  if (!RunLog) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(RunLog, fmt, ap);
  va_end(ap);
  std::fputc('\n', RunLog);
}

void run_log_raw(const char *fmt, ...) {
  if (!RunLog) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(RunLog, fmt, ap);
  va_end(ap);
}

void run_log_close() { close_run_log(); }

bool run_log_is_open() { return RunLog != nullptr; }

}  // namespace torva
