#include "poisoned_arguments.h"

#include <array>
#include <string>

#include "crash_report.h"
#include "platform_memory.h"

namespace mirel::host {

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
