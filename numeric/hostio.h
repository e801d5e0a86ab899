// The host services the analysis uses, behind one small table of operations so that the
// same analysis code runs inside MATLAB/Octave (MEX module) and as a stand-alone program.
// Nothing below includes a host header: host/ fills the table.
//
// Library code must not use std::string, iostreams or any other facility whose storage
// is managed inside the shared C++ runtime: inside the MEX module the global allocation
// operators hand out host memory, and a block must be released by the side that took it.
// Use Text (below), std::vector or the index-range arrays instead.
#ifndef TORVA_NUMERIC_HOSTIO_H
#define TORVA_NUMERIC_HOSTIO_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace torva {

// Growable, zero-terminated text. t.data() is the C string once a text_* call has run.
using Text = std::vector<char>;

// Formats like printf into t (replacing its content); returns t.data(). Any length.
const char *text_printf(Text &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the values in a va_list.
const char *text_vprintf(Text &t, const char *fmt, va_list ap);
// Appends formatted text to t; returns t.data().
const char *text_appendf(Text &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

struct HostOps {
  void (*print)(const char *text);                // show text on the host console as is
  void (*pause)();                                // the host command "pause"
  double (*get_scalar)(int index);                // host argument index (0-based) as a double
  char *(*get_text)(int index);                   // host argument as text, zero-terminated,
                                                  // in a block from host_calloc; release with host_free
  void *(*host_malloc)(std::size_t bytes);        // host memory; null on failure
  void *(*host_calloc)(std::size_t count, std::size_t size);
  void (*host_free)(void *block);
  // Ends the run with the given status. The stand-alone program exits the process; the
  // MEX module unwinds to its entry point and raises a host error with the id and message.
  [[noreturn]] void (*stop)(int status, const char *id, const char *message);
};

// Installs the host's table (null restores the stand-alone defaults: print to standard
// output, pause reads one line of standard input, plain heap, stop flushes and exits).
void set_host(const HostOps *ops);
const HostOps &host();

// printf-style console output through the host's print operation.
void host_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void host_pause();
[[noreturn]] void host_stop(int status, const char *id, const char *message);

// The run log. run_log_open creates/overwrites the file; false when it cannot be created.
// run_log_line writes the formatted text followed by one newline; run_log_raw writes the
// text as it stands. Both do nothing while no log is open. run_log_close flushes and closes.
bool run_log_open(const char *path);
void run_log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void run_log_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void run_log_close();
bool run_log_is_open();

}  // namespace torva

#endif
