// Whole pages from the platform, with the access a check gives them: a
// read-only page right after a record catches even a write that puts back
// the bytes it read, and a page that cannot be read at all gives addresses
// whose every use faults.
#pragma once

#include <cstddef>

namespace mirel::host {

enum class PageAccess { kNone, kReadOnly, kReadWrite };

size_t PageSize();

// Fresh zeroed pages, readable and writable; `size` is rounded up to whole
// pages. Null on failure.
void *MapPages(size_t size);
void UnmapPages(void *pages, size_t size);

// Changes the access of whole pages. False on failure.
bool ProtectPages(void *pages, size_t size, PageAccess access);

}  // namespace mirel::host
