#include "guarded_records.h"

#include <cstring>

#include "crash_report.h"
#include "platform_memory.h"
#include "record_layout.h"

namespace mirel::host {
namespace {

struct RecordEnd {
  size_t size;        // bytes up to and including the last field
  const char *after;  // what a touch of the next page means
};

const RecordEnd kRecords[] = {
    {layout::kInfoFlags + 4,
     "the read-only page right after ShaderInfo.flags, the host's own bytes"},
    {layout::kCallSource + sizeof(void *),
     "the read-only page right after ShadeCall.source, the host's own bytes"},
    {layout::kSampleEnd,
     "the read-only page right after ShadeSample.filteredColor (offset 308 "
     "on), the host's own bytes"},
    {layout::kSourceAlpha + 4,
     "the read-only page right after ShadeSource.alpha, the host's own "
     "bytes"},
};

}  // namespace

// Each record gets two pages: it ends where the first one does, and the
// second is read-only.
GuardedRecords::GuardedRecords() {
  const size_t page = PageSize();
  size_ = 2 * page * 4;
  pages_ = static_cast<unsigned char *>(MapPages(size_));
  if (pages_ == nullptr) {
    error_ = "no pages for the guarded records";
    return;
  }
  for (int i = 0; i < 4; ++i) {
    unsigned char *slot = pages_ + 2 * page * static_cast<size_t>(i);
    std::memset(slot, 0x5a, page);
    if (!ProtectPages(slot + page, page, PageAccess::kReadOnly)) {
      error_ = "cannot make a guard page read-only";
      UnmapPages(pages_, size_);
      pages_ = nullptr;
      return;
    }
    NoteFaultRegion(slot + page, page, kRecords[i].after);
  }
  StorePtr(call() + layout::kCallSample, sample());
  StorePtr(call() + layout::kCallSource, source());
}

GuardedRecords::~GuardedRecords() {
  if (pages_ == nullptr) return;
  ForgetFaultRegions();
  UnmapPages(pages_, size_);
}

unsigned char *GuardedRecords::record(int i) {
  const size_t page = PageSize();
  return pages_ + 2 * page * static_cast<size_t>(i) + page - kRecords[i].size;
}

}  // namespace mirel::host
