// How a process that runs module code reports its own death. When it
// faults, its handler writes the result file a check would have written
// (status line, detail line) naming the entry that was running and, if the
// address is one a check planted (a guard page, a poisoned argument), what
// that address stood for; then the process ends at once, with no dialog,
// debugger or core dump. A fault at a planted address is the module's
// failure, not a mystery, so it is reported as "failed"; any other fault as
// "crashed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirel::host {

// Installs the handlers for the rest of this process's life.
void ReportCrashesTo(const std::string &result_path);

// Addresses a check planted, with what they stand for. `what` must outlive
// the registration (a literal). Up to kMaxFaultRegions at once; more are
// ignored.
inline constexpr int kMaxFaultRegions = 32;
void NoteFaultRegion(const void *begin, size_t size, const char *what);
void ForgetFaultRegions();

// The entry now being called, for the note: a literal, or null for none.
void NoteCurrentCall(const char *entry);

enum class FaultAccess { kUnknown, kRead, kWrite, kExecute };

// Writes the note for a fault into `buf` (always terminated): "failed\n" or
// "crashed\n", then one line of detail. `cause` is "signal 11
// (Segmentation fault)" or the like. Async-signal-safe: no allocation, no
// locks. Returns the length.
size_t FormatCrashNote(char *buf, size_t size, const char *cause,
                       uintptr_t address, bool have_address,
                       FaultAccess access);

}  // namespace mirel::host
