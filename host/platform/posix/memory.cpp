/*
 * Maps, unmaps and reprotects private anonymous memory in whole pages, rounding each size the same
 * way, so callers pass the size they first asked for.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "platform_memory.h"

namespace mirel::host {

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

namespace {
// With 4096-byte pages, 1 and 4096 give 4096 and 4097 gives 8192; 0 stays 0, which mmap refuses.
size_t Whole(size_t size) {
  return (size + PageSize() - 1) / PageSize() * PageSize();
}
}  // namespace

void *MapPages(size_t size) {
  void *p = mmap(nullptr, Whole(size), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapPages(void *pages, size_t size) {
  if (pages != nullptr) munmap(pages, Whole(size));
}

bool ProtectPages(void *pages, size_t size, PageAccess access) {
  const int prot = access == PageAccess::kNone       ? PROT_NONE
                   : access == PageAccess::kReadOnly ? PROT_READ
                                                     : PROT_READ | PROT_WRITE;
  return mprotect(pages, Whole(size), prot) == 0;
}

}  // namespace mirel::host
