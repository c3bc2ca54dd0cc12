#include "planted_memory.h"

#include <array>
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

#if MIREL_HAVE_CALL_PROBE
namespace {

// One region per slot, so the report names the register or stack slot
// whose value was used, even through an offset.
constexpr size_t kSlotBytes = 256;

const char *SlotWhat(int slot) {
  static const std::array<std::string, kPoisonSlots> names = [] {
    std::array<std::string, kPoisonSlots> n;
    for (int i = 0; i < kPoisonSlots; ++i) {
      n[static_cast<size_t>(i)] = std::string("the address in ") +
                                  PoisonSlotName(i) +
                                  ", an argument it was not given";
    }
    return n;
  }();
  return names[static_cast<size_t>(slot)].c_str();
}

}  // namespace

PoisonedArguments::PoisonedArguments() {
  static_assert(kPoisonSlots * kSlotBytes <= 4096, "one page holds them");
  const size_t page = PageSize();
  page_ = static_cast<unsigned char *>(MapPages(page));
  if (page_ == nullptr) return;
  if (!ProtectPages(page_, page, PageAccess::kNone)) {
    UnmapPages(page_, page);
    page_ = nullptr;
    return;
  }
  for (int i = 0; i < kPoisonSlots; ++i) {
    unsigned char *slot = page_ + kSlotBytes * static_cast<size_t>(i);
    // Mid-slot, so a field read at a small offset either way still lands
    // in it.
    values_[i] = reinterpret_cast<uintptr_t>(slot + kSlotBytes / 2);
    NoteFaultRegion(slot, kSlotBytes, SlotWhat(i));
  }
}

PoisonedArguments::~PoisonedArguments() {
  if (page_ == nullptr) return;
  ForgetFaultRegions();
  UnmapPages(page_, PageSize());
}
#endif

}  // namespace mirel::host
