// The heap watch: a module's own allocator imports are pointed at counting
// forwarders that still allocate, and only calls made while armed count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>

#include <fstream>
#endif

#include "heap_watch.h"
#include "module_loader.h"
#include "module_under_test.h"
#include "shade_harness.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

// The watch reset and disarmed, and a scratch directory for fresh copies
// of modules: a copy under a new name is really loaded, its slots unwatched,
// rather than another reference to a library already loaded and watched.
class HeapWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ArmHeapWatch(false);
    host::ResetHeapWatch();
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("heap-watch-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    host::ArmHeapWatch(false);
    fs::remove_all(dir_);
  }

  fs::path FreshCopy(const std::string &fixture) {
    fs::path copy = dir_ / ("copy-" + fixture);
    fs::copy_file(fs::u8path(BuildFile("fixtures/" + fixture)), copy);
    return copy;
  }

  fs::path dir_;
};

// Shades `times` samples through the module, the watch armed or not.
void Shade(const host::ModuleEntries &e, bool armed, int times) {
  const host::ShadeInput in{{0.5f, 0.25f, 2.0f}, {1.0f, 0.5f, 0.25f}, 7u};
  host::EntryCalls calls(e);
  for (int i = 0; i < times; ++i) {
    host::ArmHeapWatch(armed);
    const host::ShadeOutput out = host::ShadeInArena(calls, in, 1);
    host::ArmHeapWatch(false);
    ASSERT_EQ(0, out.status);
    ASSERT_EQ(7u, out.alpha) << "the module shaded, its allocation served";
  }
}

std::string Hex(uint64_t v) {
  std::ostringstream out;
  out << std::hex << v;
  return out.str();
}

bool Has(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(HeapWatchTest, MirelImportsNoAllocatorAndItsShadeCountsNone) {
  // On ELF Mirel has no slot to hook, so nothing counted says nothing unless
  // the watch is seen to count in this process: a module that allocates
  // first.
  const host::LoadResult allocating =
      host::Load(BuildFile("fixtures/HeapMalloc.shd"));
  ASSERT_TRUE(allocating.ok()) << allocating.message;
  const host::HeapWatch hooked =
      host::WatchHeapCalls(allocating.module->platform_handle());
  ASSERT_TRUE(hooked.ok) << hooked.error;
  ASSERT_TRUE(Has(hooked.hooked, "malloc"))
      << ::testing::PrintToString(hooked.hooked);
  Shade(allocating.module->entries(), true, 1);
  ASSERT_EQ(1u, host::HeapCallsCounted()) << "the watch counts";
  host::ResetHeapWatch();

  const host::LoadResult load = host::Load(ModulePath());
  ASSERT_TRUE(load.ok()) << load.message;
  const host::HeapWatch w =
      host::WatchHeapCalls(load.module->platform_handle());
  ASSERT_TRUE(w.ok) << w.error;
#ifdef _WIN32
  // MinGW's DLL start-up keeps the module's exit list with these two; the
  // module's own code imports nothing more.
  for (const std::string &name : w.hooked) {
    EXPECT_TRUE(name == "calloc" || name == "realloc") << name;
  }
#else
  EXPECT_EQ(std::vector<std::string>{}, w.hooked);
#endif
  Shade(load.module->entries(), true, 100);
  EXPECT_EQ(0u, host::HeapCallsCounted());
  EXPECT_EQ("", host::LastHeapCallName());
}

struct Way {
  const char *module;   // under fixtures/
  const char *counted;  // the import its shade is seen to call
};

#ifdef _WIN32
// MinGW links libstdc++ into the module: its own operator new calls malloc.
constexpr const char *kNewImport = "malloc";
#else
constexpr const char *kNewImport = sizeof(void *) == 8 ? "_Znwm" : "_Znwj";
#endif

TEST_F(HeapWatchTest, CountsTheModulesAllocationsOnlyWhileArmed) {
  const Way ways[] = {
      {"HeapMalloc.shd", "malloc"},
      {"HeapNew.shd", kNewImport},
#ifdef _WIN32
      {"HeapSystem.shd", "HeapAlloc"},
#endif
  };
  for (const Way &way : ways) {
    SCOPED_TRACE(way.module);
    host::ResetHeapWatch();
    const host::LoadResult load =
        host::Load(BuildFile(std::string("fixtures/") + way.module));
    ASSERT_TRUE(load.ok()) << load.message;
    const host::HeapWatch w =
        host::WatchHeapCalls(load.module->platform_handle());
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_TRUE(Has(w.hooked, way.counted))
        << ::testing::PrintToString(w.hooked);

    Shade(load.module->entries(), false, 3);
    EXPECT_EQ(0u, host::HeapCallsCounted()) << "not armed yet";
    Shade(load.module->entries(), true, 3);
    EXPECT_EQ(3u, host::HeapCallsCounted()) << "one allocation per shade";
    EXPECT_EQ(way.counted, host::LastHeapCallName());
    Shade(load.module->entries(), false, 3);
    EXPECT_EQ(3u, host::HeapCallsCounted()) << "disarmed again";
  }
}

TEST_F(HeapWatchTest, WatchingTwiceCountsEachCallOnce) {
  const host::LoadResult load =
      host::Load(BuildFile("fixtures/HeapMalloc.shd"));
  ASSERT_TRUE(load.ok()) << load.message;
  const host::HeapWatch first =
      host::WatchHeapCalls(load.module->platform_handle());
  const host::HeapWatch second =
      host::WatchHeapCalls(load.module->platform_handle());
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(first.hooked, second.hooked);
  // A forwarder bound to a forwarder would count twice, or never return.
  Shade(load.module->entries(), true, 1);
  EXPECT_EQ(1u, host::HeapCallsCounted());
}

TEST_F(HeapWatchTest, RefusesANullHandle) {
  const host::HeapWatch w = host::WatchHeapCalls(nullptr);
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(w.error.empty());
}

#ifdef _WIN32
// Each run of pages of the image with its protection, as VirtualQuery
// reports them.
std::vector<std::string> Protections(const void *base) {
  std::vector<std::string> runs;
  const auto *at = static_cast<const unsigned char *>(base);
  MEMORY_BASIC_INFORMATION m;
  while (VirtualQuery(at, &m, sizeof m) == sizeof m &&
         m.AllocationBase == base) {
    runs.push_back(Hex(reinterpret_cast<uintptr_t>(m.BaseAddress)) + "+" +
                   Hex(m.RegionSize) + " " + Hex(m.Protect));
    at = static_cast<const unsigned char *>(m.BaseAddress) + m.RegionSize;
  }
  return runs;
}

// MinGW leaves the import address table writable; a linker that does not
// (MSVC's) is what this stands in for.
void MakeImportTableReadOnly(void *base) {
  const auto *image = static_cast<const unsigned char *>(base);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
  const auto *nt =
      reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &iat =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
  ASSERT_NE(0u, iat.Size);
  DWORD before = 0;
  ASSERT_TRUE(
      VirtualProtect(const_cast<unsigned char *>(image) + iat.VirtualAddress,
                     iat.Size, PAGE_READONLY, &before));
}
#else
// Each run of pages mapped from `path` with its protection, as
// /proc/self/maps shows them, neighbours of one protection joined.
std::vector<std::string> Protections(const std::string &path) {
  struct Run {
    uint64_t start, end;
    std::string perms;
  };
  std::vector<Run> runs;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    if (file != path) continue;
    const size_t dash = range.find('-');
    const Run run{std::stoull(range.substr(0, dash), nullptr, 16),
                  std::stoull(range.substr(dash + 1), nullptr, 16), perms};
    if (!runs.empty() && runs.back().end == run.start &&
        runs.back().perms == run.perms) {
      runs.back().end = run.end;
    } else {
      runs.push_back(run);
    }
  }
  std::vector<std::string> out;
  out.reserve(runs.size());
  for (const Run &r : runs) {
    out.push_back(Hex(r.start) + "-" + Hex(r.end) + " " + r.perms);
  }
  return out;
}
#endif

// The slots are written, and every page is left as protected as it was:
// on ELF the GOT stays read-only (full RELRO), on Windows a read-only
// import table stays so.
TEST_F(HeapWatchTest, LeavesTheImagesPagesAsProtectedAsTheyWere) {
  const fs::path copy = FreshCopy("HeapMalloc.shd");
  const host::LoadResult load = host::Load(copy.u8string());
  ASSERT_TRUE(load.ok()) << load.message;
  void *handle = load.module->platform_handle();
#ifdef _WIN32
  MakeImportTableReadOnly(handle);
  auto protections = [&] { return Protections(handle); };
#else
  const std::string mapped = fs::canonical(copy).string();
  auto protections = [&] { return Protections(mapped); };
#endif
  const std::vector<std::string> before = protections();
  ASSERT_FALSE(before.empty());
  const host::HeapWatch w = host::WatchHeapCalls(handle);
  ASSERT_TRUE(w.ok) << w.error;
  ASSERT_TRUE(Has(w.hooked, "malloc"));
  EXPECT_EQ(before, protections());
  Shade(load.module->entries(), true, 1);
  EXPECT_EQ(1u, host::HeapCallsCounted()) << "the slot was written";
}

#ifndef _WIN32
// Marks the file's PT_DYNAMIC read-only. glibc then leaves the dynamic
// section's addresses as linked, where it otherwise relocates them in place.
void MarkDynamicReadOnly(const fs::path &file) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  ElfW(Ehdr) header;
  ASSERT_TRUE(f.read(reinterpret_cast<char *>(&header), sizeof header));
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto at = static_cast<std::streamoff>(header.e_phoff +
                                                size_t{i} * header.e_phentsize);
    ElfW(Phdr) ph;
    ASSERT_TRUE(f.seekg(at).read(reinterpret_cast<char *>(&ph), sizeof ph));
    if (ph.p_type != PT_DYNAMIC) continue;
    ph.p_flags = PF_R;
    ASSERT_TRUE(f.seekp(at).write(reinterpret_cast<char *>(&ph), sizeof ph));
    return;
  }
  FAIL() << "no PT_DYNAMIC in " << file;
}

// Whether the loaded dynamic section still holds DT_STRTAB as linked.
bool LeftAsLinked(void *handle) {
  link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return false;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) return d->d_un.d_ptr < map->l_addr;
  }
  return false;
}

TEST_F(HeapWatchTest, ReadsTheDynamicSectionRelocatedOrAsLinked) {
  const fs::path relocated = FreshCopy("HeapMalloc.shd");
  const fs::path as_linked = dir_ / "as-linked.shd";
  fs::copy_file(relocated, as_linked);
  MarkDynamicReadOnly(as_linked);
  for (const fs::path &file : {relocated, as_linked}) {
    SCOPED_TRACE(file.filename().string());
    host::ResetHeapWatch();
    const host::LoadResult load = host::Load(file.u8string());
    ASSERT_TRUE(load.ok()) << load.message;
    if (file == as_linked && !LeftAsLinked(load.module->platform_handle())) {
      GTEST_SKIP() << "this glibc relocates a read-only dynamic section too";
    }
    const host::HeapWatch w =
        host::WatchHeapCalls(load.module->platform_handle());
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(std::vector<std::string>{"malloc"}, w.hooked);
    Shade(load.module->entries(), true, 1);
    EXPECT_EQ(1u, host::HeapCallsCounted());
  }
}
#endif

}  // namespace
}  // namespace mirel::test
