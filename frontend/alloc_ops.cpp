// The global allocation operators of a host build (the object library frontend_alloc): every
// block comes from the front end's host_block and goes back through its host_release.
// Allocation throws std::bad_alloc reporting "bad allocation" when the host has no memory;
// release ignores null. (Over-aligned forms keep the C++ runtime's own operators.)
#include <cstddef>
#include <new>

#include "frontend/frontend.h"

using torva::frontend::host_block;
using torva::frontend::host_release;

namespace {

struct HostBadAlloc : std::bad_alloc {
  const char *what() const noexcept override { return "bad allocation"; }
};

void *host_new(std::size_t bytes) {
  void *block = host_block(bytes > 0 ? bytes : 1);
  if (!block) throw HostBadAlloc();
  return block;
}

}  // namespace

void *operator new(std::size_t bytes) { return host_new(bytes); }
void *operator new[](std::size_t bytes) { return host_new(bytes); }
void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept {
  return host_block(bytes > 0 ? bytes : 1);
}
void *operator new[](std::size_t bytes, const std::nothrow_t &) noexcept {
  return host_block(bytes > 0 ? bytes : 1);
}
void operator delete(void *block) noexcept {
  if (block) host_release(block);
}
void operator delete[](void *block) noexcept {
  if (block) host_release(block);
}
void operator delete(void *block, std::size_t) noexcept {
  if (block) host_release(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  if (block) host_release(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept {
  if (block) host_release(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  if (block) host_release(block);
}
