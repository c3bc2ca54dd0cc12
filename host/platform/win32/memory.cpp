/*
 * Maps, protects and releases memory in pages through the Windows virtual memory calls; MapPages
 * gives zeroed, committed read-write pages, or null on failure.
 */
#include <windows.h>

#include "platform_memory.h"

namespace mirel::host {

size_t PageSize() {
  static const size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<size_t>(info.dwPageSize);
  }();
  return size;
}

void *MapPages(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void *pages, size_t) {
  // MEM_RELEASE demands size 0 and the address VirtualAlloc returned: the whole region goes at
  // once.
  if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

bool ProtectPages(void *pages, size_t size, PageAccess access) {
  const DWORD protect = access == PageAccess::kNone       ? PAGE_NOACCESS
                        : access == PageAccess::kReadOnly ? PAGE_READONLY
                                                          : PAGE_READWRITE;
  DWORD old = 0;
  return VirtualProtect(pages, size, protect, &old) != 0;
}

}  // namespace mirel::host
