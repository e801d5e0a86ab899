// Growable, zero-terminated text: the one text type of every library (the readers' and
// writers' messages, the report page, console and log lines). It holds the text and its
// terminating zero, so t.data() is the C string once a text_* call has run.
//
// A std::vector rather than std::string: every member of std::vector is instantiated in the
// caller's own code, so inside the MEX module a block is taken and released by the module's
// allocation operators alike, whereas std::string's out-of-line members live in the shared
// C++ runtime and would take blocks from its operators that the module then releases.
#ifndef TORVA_TEXT_TEXT_H
#define TORVA_TEXT_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace torva {

using Text = std::vector<char>;

// Formats like vprintf into t from character at on (replacing what stood there); any length.
inline void text_vformat_at(Text &t, std::size_t at, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) n = 0;
  t.resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(t.data() + at, static_cast<std::size_t>(n) + 1, fmt, ap);
}

// Formats like printf into t (replacing its content); returns t.data(). Any length.
inline const char *text_printf(Text &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline const char *text_printf(Text &t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_vformat_at(t, 0, fmt, ap);
  va_end(ap);
  return t.data();
}

// The same with the values in a va_list.
inline const char *text_vprintf(Text &t, const char *fmt, va_list ap) {
  text_vformat_at(t, 0, fmt, ap);
  return t.data();
}

// Appends formatted text to t; returns t.data().
inline const char *text_appendf(Text &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline const char *text_appendf(Text &t, const char *fmt, ...) {
  const std::size_t at = t.empty() ? 0 : std::strlen(t.data());
  va_list ap;
  va_start(ap, fmt);
  text_vformat_at(t, at, fmt, ap);
  va_end(ap);
  return t.data();
}

}  // namespace torva

#endif
