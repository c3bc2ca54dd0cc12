// Whole-file reads with a size bound, and writes that never leave a broken
// file: data goes to a temporary file beside the target, which is renamed
// over it only once completely written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirel::host {

// Reads the whole file, refusing one larger than `limit` bytes before
// reading. Returns an error message naming the file, empty on success.
std::string ReadWholeFile(const std::string &path, size_t limit,
                          std::vector<unsigned char> *out);

// Writes `data` to `path` atomically (temporary file, then rename). On any
// failure the target is left as it was. A symbolic link is written through:
// its target is replaced, the link kept. A FIFO or a character device
// (/dev/stdout) is written straight into, there being nothing to replace.
// An existing file keeps its permission bits; a new one gets the umask's.
// The temporary file is removed if the process is interrupted meanwhile.
// Returns an error message naming the file and the system's reason, empty
// on success.
std::string WriteFileAtomically(const std::string &path,
                                const std::vector<unsigned char> &data);

// What stands in the way of writing `path` later, found before any work is
// done for it: a missing or unwritable folder, a directory in its place, a
// reserved device name on Windows. Empty when there is nothing.
std::string CheckOutputPath(const std::string &path);

// Whether the last part of `path` is one of Windows' reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9), with or without an extension, in
// any case.
bool IsReservedWindowsName(const std::string &path);

// While one lives, the file at `path` is removed if the process is ended
// by SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break or the
// console closing); the signal then takes its course. One at a time.
class RemovedOnInterrupt {
 public:
  explicit RemovedOnInterrupt(const std::string &path);
  ~RemovedOnInterrupt();
  RemovedOnInterrupt(const RemovedOnInterrupt &) = delete;
  RemovedOnInterrupt &operator=(const RemovedOnInterrupt &) = delete;
};

namespace files_detail {
// The two ways of writing, on each platform's side. `shown` is the path as
// the user gave it, for messages.
std::string WriteStraight(const std::string &path, const std::string &shown,
                          const std::vector<unsigned char> &data);
std::string WriteViaTemporary(const std::string &target,
                              const std::string &shown,
                              const std::vector<unsigned char> &data);
// Empty when this process may create files in `folder`, else the reason.
std::string FolderWritable(const std::string &folder);
}  // namespace files_detail

}  // namespace mirel::host
