// What the platform parts of the heap watch share: the counter, and the
// forwarders that count a call and pass it on to the function they replaced.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirel::host::heap_watch_detail {

// Forwarders per allocator. Each is bound to one original for good, the
// first time a slot holding that original is redirected: two modules (or,
// on Windows, two DLLs a module imports from) can hold different functions
// under one name, and each call must reach the one its slot held.
inline constexpr std::size_t kCopies = 4;

// Counts one call of `name` if the watch is armed. Never allocates.
void Count(const char *name) noexcept;

// The originals bound to one allocator's forwarders; null while unbound.
template <typename Hook>
struct Originals {
  static inline std::atomic<void *> of[kCopies];
};

// What copy I of Hook's forwarder calls, the call counted.
template <typename Hook, std::size_t I>
typename Hook::Fn Original() noexcept {
  Count(Hook::kName);
  void *address = Originals<Hook>::of[I].load(std::memory_order_acquire);
  typename Hook::Fn fn;
  static_assert(sizeof fn == sizeof address, "code pointers fit");
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}

// A forwarder for a C function of the default calling convention: the
// signature is written out, exactly as the function is declared.
template <const char *Name, typename Signature>
struct Hook;
template <const char *Name, typename R, typename... A>
struct Hook<Name, R (*)(A...)> {
  static constexpr const char *kName = Name;
  using Fn = R (*)(A...);
  template <std::size_t I>
  static R Forward(A... args) {
    return Original<Hook, I>()(args...);
  }
};

// Compiles only if `declared`, the function as its own header declares it,
// converts to H's signature: the forwarders' signatures are checked, not
// trusted.
template <typename H>
constexpr bool AsDeclared(typename H::Fn /*declared*/) {
  return true;
}

// The C library's allocators that every platform's runtime has, of the
// default calling convention.
inline constexpr char kMalloc[] = "malloc";
inline constexpr char kCalloc[] = "calloc";
inline constexpr char kRealloc[] = "realloc";
inline constexpr char kStrdup[] = "strdup";
using MallocHook = Hook<kMalloc, void *(*)(std::size_t)>;
using CallocHook = Hook<kCalloc, void *(*)(std::size_t, std::size_t)>;
using ReallocHook = Hook<kRealloc, void *(*)(void *, std::size_t)>;
using StrdupHook = Hook<kStrdup, char *(*)(const char *)>;
static_assert(AsDeclared<MallocHook>(&::malloc) &&
              AsDeclared<CallocHook>(&::calloc) &&
              AsDeclared<ReallocHook>(&::realloc) &&
              AsDeclared<StrdupHook>(&::strdup));

// operator new in the Itanium C++ ABI (GCC and Clang, MinGW's too), where
// size_t's type is part of the mangled name.
#if defined(_WIN64)
#define MIREL_MANGLED_SIZE_T "y"
static_assert(std::is_same_v<std::size_t, unsigned long long>);
#elif defined(_WIN32) || !defined(__LP64__)
#define MIREL_MANGLED_SIZE_T "j"
static_assert(std::is_same_v<std::size_t, unsigned int>);
#else
#define MIREL_MANGLED_SIZE_T "m"
static_assert(std::is_same_v<std::size_t, unsigned long>);
#endif
inline constexpr char kNew[] = "_Znw" MIREL_MANGLED_SIZE_T;
inline constexpr char kNewArray[] = "_Zna" MIREL_MANGLED_SIZE_T;
inline constexpr char kNewNothrow[] =
    "_Znw" MIREL_MANGLED_SIZE_T "RKSt9nothrow_t";
inline constexpr char kNewArrayNothrow[] =
    "_Zna" MIREL_MANGLED_SIZE_T "RKSt9nothrow_t";
inline constexpr char kNewAligned[] =
    "_Znw" MIREL_MANGLED_SIZE_T "St11align_val_t";
inline constexpr char kNewArrayAligned[] =
    "_Zna" MIREL_MANGLED_SIZE_T "St11align_val_t";
inline constexpr char kNewAlignedNothrow[] =
    "_Znw" MIREL_MANGLED_SIZE_T "St11align_val_tRKSt9nothrow_t";
inline constexpr char kNewArrayAlignedNothrow[] =
    "_Zna" MIREL_MANGLED_SIZE_T "St11align_val_tRKSt9nothrow_t";
#undef MIREL_MANGLED_SIZE_T

using NewFn = void *(*)(std::size_t);
using NewNothrowFn = void *(*)(std::size_t, const std::nothrow_t &);
using NewAlignedFn = void *(*)(std::size_t, std::align_val_t);
using NewAlignedNothrowFn = void *(*)(std::size_t, std::align_val_t,
                                      const std::nothrow_t &);
using NewHook = Hook<kNew, NewFn>;
using NewArrayHook = Hook<kNewArray, NewFn>;
using NewNothrowHook = Hook<kNewNothrow, NewNothrowFn>;
using NewArrayNothrowHook = Hook<kNewArrayNothrow, NewNothrowFn>;
using NewAlignedHook = Hook<kNewAligned, NewAlignedFn>;
using NewArrayAlignedHook = Hook<kNewArrayAligned, NewAlignedFn>;
using NewAlignedNothrowHook = Hook<kNewAlignedNothrow, NewAlignedNothrowFn>;
using NewArrayAlignedNothrowHook =
    Hook<kNewArrayAlignedNothrow, NewAlignedNothrowFn>;
static_assert(AsDeclared<NewHook>(&::operator new) &&
              AsDeclared<NewArrayHook>(&::operator new[]) &&
              AsDeclared<NewNothrowHook>(&::operator new) &&
              AsDeclared<NewArrayNothrowHook>(&::operator new[]) &&
              AsDeclared<NewAlignedHook>(&::operator new) &&
              AsDeclared<NewArrayAlignedHook>(&::operator new[]) &&
              AsDeclared<NewAlignedNothrowHook>(&::operator new) &&
              AsDeclared<NewArrayAlignedNothrowHook>(&::operator new[]));

// One allocator the watch can redirect: its import name, its forwarders'
// entry points and the originals they are bound to.
struct Target {
  const char *name;
  void *forwarders[kCopies];
  std::atomic<void *> *originals;
};

// Copy I's entry point. It converts to the original's exact pointer type:
// a mismatch in signature or calling convention does not compile.
template <typename H, std::size_t I>
void *EntryOf() {
  const typename H::Fn fn = &H::template Forward<I>;
  void *address;
  std::memcpy(&address, &fn, sizeof address);
  return address;
}

template <typename H, std::size_t... I>
Target MakeTarget(std::index_sequence<I...>) {
  return {H::kName, {EntryOf<H, I>()...}, Originals<H>::of};
}

template <typename... Hooks>
std::array<Target, sizeof...(Hooks)> MakeTargets() {
  return {MakeTarget<Hooks>(std::make_index_sequence<kCopies>())...};
}

// Whether `address` is one of t's forwarders: the slot is already watched.
bool IsForwarder(const Target &t, const void *address);

// t's forwarder bound to `original`, binding a free one if none is yet;
// null when every copy is bound to some other original.
void *ForwarderFor(const Target &t, void *original);

// What a slot of t's that holds `current` should hold: current itself if it
// is null (an unresolved weak import, which the module tests for null and so
// must go on seeing null) or already a forwarder, else a forwarder bound to
// it. Null, with why in `error`, when no forwarder is free.
void *SlotValue(const Target &t, void *current, std::string *error);

// Adds t's name to what the watch reports as redirected, once.
void NoteHooked(const Target &t, std::vector<std::string> *hooked);

}  // namespace mirel::host::heap_watch_detail
