// Seeing whether a loaded module calls the C heap's allocators: the module's
// own imports of them are pointed at forwarders that count each call and
// then call the function that was there before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel::host {

struct HeapWatch {
  bool ok = false;    // false: the imports could not be read or patched
  std::string error;  // why, when !ok
  // The allocator imports found and redirected, by the names the module
  // imports them under (operator new as mangled: "_Znwm", "??2@YAPAXI@Z").
  // Empty when the module imports none.
  std::vector<std::string> hooked;
};

// Redirects the loaded library's own imports of the C heap's allocation
// functions to counting forwarders: on ELF its GOT slots, on Windows its
// import address table. Nothing else in the process is affected, and the
// redirection lasts as long as the library stays loaded. The library must
// have been opened with every symbol bound (OpenLibrary does), and `hooked`
// names only imports bound by name. Idempotent for a library already
// watched. Process-wide and safe to call from any thread.
HeapWatch WatchHeapCalls(void *library_handle);

// Calls are counted only while armed (an atomic flag: arm around the calls
// into the module that are to be watched).
void ArmHeapWatch(bool armed);
// Calls counted since the last ResetHeapWatch(), from every watched library.
uint64_t HeapCallsCounted();
// The import name of the function last counted, "" if none.
std::string LastHeapCallName();
void ResetHeapWatch();

}  // namespace mirel::host
