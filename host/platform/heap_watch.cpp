/*
 * Keeps the armed flag, the call count and the last name that the forwarders update, and decides
 * which forwarder an import slot should hold. A slot's value goes through SlotValue, which binds a
 * forwarder to it if needed; later calls reach Count through that forwarder.
 */
#include "heap_watch.h"

#include <algorithm>
#include <atomic>

#include "heap_watch_forwarders.h"

namespace mirel::host {
namespace heap_watch_detail {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};
// A name from a forwarder's table: static storage, so only the pointer is
// kept and counting never allocates.
std::atomic<const char *> g_last{nullptr};

}  // namespace

void Count(const char *name) noexcept {
  if (!g_armed.load()) return;
  g_count.fetch_add(1);
  g_last.store(name);
}

bool IsForwarder(const Target &t, const void *address) {
  for (const void *f : t.forwarders) {
    if (f == address) return true;
  }
  return false;
}

void *ForwarderFor(const Target &t, void *original) {
  for (std::size_t i = 0; i < kCopies; ++i) {
    void *bound = t.originals[i].load();
    // Slots fill from the front and stay bound. With A in slot 0, B passes it and takes slot 1. A
    // thread that loses the exchange finds the winner's value in `bound`, so two threads binding
    // the same original get the same forwarder.
    if (bound == nullptr &&
        t.originals[i].compare_exchange_strong(bound, original)) {
      return t.forwarders[i];
    }
    if (bound == original) return t.forwarders[i];
  }
  return nullptr;
}

void *SlotValue(const Target &t, void *current, std::string *error) {
  // Binding a forwarder as if it were an original would chain two forwarders and count each call
  // twice.
  if (current == nullptr || IsForwarder(t, current)) return current;
  void *forwarder = ForwarderFor(t, current);
  if (forwarder == nullptr) {
    *error = std::string("more distinct originals of ") + t.name +
             " than forwarders for them";
  }
  return forwarder;
}

void NoteHooked(const Target &t, std::vector<std::string> *hooked) {
  if (std::find(hooked->begin(), hooked->end(), t.name) == hooked->end()) {
    hooked->emplace_back(t.name);
  }
}

}  // namespace heap_watch_detail

void ArmHeapWatch(bool armed) { heap_watch_detail::g_armed.store(armed); }

uint64_t HeapCallsCounted() { return heap_watch_detail::g_count.load(); }

std::string LastHeapCallName() {
  const char *name = heap_watch_detail::g_last.load();
  return name != nullptr ? name : "";
}

void ResetHeapWatch() {
  heap_watch_detail::g_count.store(0);
  heap_watch_detail::g_last.store(nullptr);
}

}  // namespace mirel::host
