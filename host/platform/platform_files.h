// Whole-file reads with a size bound, files read at offsets or mapped in
// part, and writes that never leave a broken file: data goes to a temporary
// file beside the target, which is renamed over it only once completely
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mirel::host {

// Reads the whole file, refusing one larger than `limit` bytes before
// reading. Returns an error message naming the file, empty on success.
std::string ReadWholeFile(const std::string &path, size_t limit,
                          std::vector<unsigned char> *out);

// A file open for reading: read at any offset from any thread, or mapped a
// range at a time, so that a large file is never in memory at once.
class InputFile {
 public:
  // Null with `error` set (naming the file and the system's reason) when
  // the file cannot be opened; a directory is refused.
  static std::unique_ptr<InputFile> Open(const std::string &path,
                                         std::string *error);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  uint64_t size() const { return size_; }
  const std::string &path() const { return path_; }
  // Reads up to `n` bytes at `offset`, fewer only at the end; returns the
  // count, or 0 with `error` set.
  size_t ReadAt(uint64_t offset, void *dst, size_t n, std::string *error);
  // Maps `n` bytes at `offset` (within the file) read-only; the mapping
  // lasts while the returned pointer, which points at the first byte, or a
  // copy of it lives. Null with `error` set when it cannot be mapped.
  std::shared_ptr<const unsigned char> Map(uint64_t offset, size_t n,
                                           std::string *error);

 private:
  InputFile() = default;
  std::string path_;
  uint64_t size_ = 0;
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
};

// A file being written: into a temporary file beside the target, renamed
// over it by Commit; until then the target is as it was, and a destroyed or
// interrupted OutputFile leaves nothing behind. As WriteFileAtomically: a
// symbolic link is written through, a FIFO or device straight into (and
// cannot seek), and a replaced file keeps its permission bits.
class OutputFile {
 public:
  static std::unique_ptr<OutputFile> Create(const std::string &path,
                                            std::string *error);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool seekable() const;
  // Writes at the position and moves it on. Errors name the file.
  std::string Write(const void *data, size_t n);
  std::string Seek(uint64_t position);
  uint64_t position() const { return position_; }
  // Closes the file and renames it into place.
  std::string Commit();

  // Each platform's own: the open file and what to do with it.
  struct State;
  explicit OutputFile(std::unique_ptr<State> state);

 private:
  // A page only part of which has been written: held until the rest is, so
  // that the file is written in whole pages. A write that starts or ends
  // inside a page costs the system several times one that does not.
  struct PartPage {
    std::vector<unsigned char> bytes;
    std::vector<bool> written;
    size_t count = 0;  // of `written` set
  };
  std::string Hold(uint64_t from, uint64_t to, const unsigned char *data);
  std::string WriteHeld();

  // Each platform's side: writes and reads at an offset (a FIFO or device
  // is written in turn, whatever the offset), and the closing and renaming.
  // ReadAt reads up to `n` bytes, fewer only at the end of the file.
  std::string WriteAt(uint64_t offset, const void *data, size_t n);
  std::string ReadAt(uint64_t offset, void *dst, size_t n);
  std::string CloseAndRename();

  std::unique_ptr<State> state_;
  uint64_t position_ = 0;
  uint64_t end_ = 0;                         // one past the last byte written
  std::map<uint64_t, PartPage> part_pages_;  // by page number
};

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

// When the file at `path` (through a link: its target) was last written,
// in nanoseconds since 1970, to the file system's resolution. False when
// it cannot be told.
// (MinGW's std::filesystem tells whole seconds only.)
bool FileWriteTime(const std::string &path, int64_t *nanoseconds);

// Whether the last part of `path` is one of Windows' reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9), with or without an extension, in
// any case.
bool IsReservedWindowsName(const std::string &path);

// While one lives, the file at `path` is removed if the process is ended
// by SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break or the
// console closing); the signal then takes its course. Up to
// kMaxRemovedOnInterrupt at once, from any threads (files written at once);
// one past them is not removed.
inline constexpr int kMaxRemovedOnInterrupt = 64;
class RemovedOnInterrupt {
 public:
  explicit RemovedOnInterrupt(const std::string &path);
  ~RemovedOnInterrupt();
  RemovedOnInterrupt(const RemovedOnInterrupt &) = delete;
  RemovedOnInterrupt &operator=(const RemovedOnInterrupt &) = delete;

 private:
  int slot_ = -1;  // in the table the handler reads; -1: none
};

namespace files_detail {
// The two ways of writing, on each platform's side: into the file itself
// (`straight`, a FIFO or device) or into a temporary file beside `target`.
// `shown` is the path as the user gave it, for messages.
std::unique_ptr<OutputFile> OpenOutput(const std::string &target,
                                       const std::string &shown, bool straight,
                                       std::string *error);
// Empty when this process may create files in `folder`, else the reason.
std::string FolderWritable(const std::string &folder);
// For tests: while set, an OutputFile reads back its pages through a handle
// that is not open, so that the read fails with the system's own reason.
extern bool g_read_back_fails;
}  // namespace files_detail

}  // namespace mirel::host
