/*
 * Checks paths, reads bounded files and turns writes at arbitrary positions into whole-page
 * writes. Create follows links and picks between a temporary file and writing straight into the
 * target; Write then sends whole pages on and leaves partial ones with Hold until they fill or
 * Commit flushes them. Commit must come last, since only it writes the held pages and puts the
 * file in place. Functions that return a string report success as an empty one.
 */
#include "platform_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace mirel::host {
namespace fs = std::filesystem;
namespace {

std::string Because(const std::error_code &ec) {
  // Empty when there is no error, so callers can append it without a test.
  return ec ? ": " + ec.message() : std::string();
}

// Follows a chain of symbolic links to the file it ends at (which need not
// exist yet); a loop or a chain too long is left where it stopped, for the
// write to report.
fs::path ResolveLinks(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link counts from the folder holding the link, not the working directory: out/a
    // pointing to ../b becomes out/../b.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

fs::path FolderOf(const fs::path &p) {
  // A bare name such as "a.bin" has an empty parent path, which names no folder that could be
  // checked.
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

}  // namespace

std::string ReadWholeFile(const std::string &path, size_t limit,
                          std::vector<unsigned char> *out) {
  std::error_code ec;
  const fs::path p = fs::u8path(path);
  const fs::file_status st = fs::status(p, ec);
  if (!fs::exists(st)) return path + ": no such file";
  if (ec) return path + ": cannot be read" + Because(ec);
  if (fs::is_directory(st)) return path + ": is a directory";
  const uintmax_t size = fs::file_size(p, ec);
  if (ec) return path + ": cannot read its size" + Because(ec);
  if (size > limit) {
    return path + ": " + std::to_string(size) + " bytes is more than the " +
           std::to_string(limit) + " bytes accepted";
  }
  // Opening a stream gives no reason of its own, so errno is cleared first; otherwise a value left
  // by some earlier call could be reported as the cause.
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int why = errno;
    return path + ": cannot be opened" +
           (why != 0 ? std::string(": ") + std::strerror(why) : "");
  }
  // The limit is a size_t and has already been checked, so the cast loses nothing. Until here
  // `out` is untouched; a failed read leaves it resized.
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char *>(out->data()),
                           static_cast<std::streamsize>(size))) {
    return path + ": read failed";
  }
  return {};
}

bool IsReservedWindowsName(const std::string &path) {
  // The name is cut at its first dot, then loses trailing spaces: "C:\tmp\nul .txt" gives "nul
  // .txt", "nul ", "nul" and finally NUL, which is reserved. COM10 is not, having five characters.
  const size_t slash = path.find_last_of("/\\:");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &c : base) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which bytes of
    // a UTF-8 name can be where char is signed.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
    return true;
  }
  return base.size() == 4 &&
         (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

std::string CheckOutputPath(const std::string &path) {
#if defined(_WIN32)
  if (IsReservedWindowsName(path)) {
    return path +
           ": is a reserved device name on Windows (CON, PRN, AUX, NUL, "
           "COM1-9, LPT1-9, with any extension), not a file";
  }
#endif
  std::error_code ec;
  const fs::path target = ResolveLinks(fs::u8path(path));
  const fs::file_status st = fs::status(target, ec);
  if (fs::is_directory(st)) return path + ": is a directory";
  // Written into directly, so no temporary file is needed and the folder checks below do not
  // apply.
  if (fs::is_fifo(st) || fs::is_character_file(st)) return {};
  if (fs::exists(st) && !fs::is_regular_file(st)) {
    return path + ": is neither a regular file, a FIFO nor a device";
  }
  const fs::path folder = FolderOf(target);
  const fs::file_status fst = fs::status(folder, ec);
  if (!fs::exists(fst)) {
    return path + ": its folder " + folder.u8string() + " does not exist";
  }
  if (!fs::is_directory(fst)) {
    return path + ": " + folder.u8string() + " is not a folder";
  }
  // The folder tested is that of the link's target, because the temporary file is created there
  // and not beside the link.
  const std::string why = files_detail::FolderWritable(folder.u8string());
  if (!why.empty()) {
    return path + ": cannot write in its folder " + folder.u8string() + ": " +
           why;
  }
  return {};
}

std::unique_ptr<OutputFile> OutputFile::Create(const std::string &path,
                                               std::string *error) {
#if defined(_WIN32)
  if (IsReservedWindowsName(path)) {
    *error = CheckOutputPath(path);
    return nullptr;
  }
#endif
  const fs::path target = ResolveLinks(fs::u8path(path));
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (fs::is_directory(st)) {
    *error = path + ": is a directory";
    return nullptr;
  }
  // Tested again here even if CheckOutputPath ran earlier, as the path may have changed since. A
  // target that does not exist yet is not straight and gets a temporary file.
  const bool straight = fs::is_fifo(st) || fs::is_character_file(st);
  if (!straight && fs::exists(st) && !fs::is_regular_file(st)) {
    *error = path + ": is neither a regular file, a FIFO nor a device";
    return nullptr;
  }
  return files_detail::OpenOutput(target.u8string(), path, straight, error);
}

namespace {
constexpr uint64_t kPage = 4096;
}  // namespace

std::string OutputFile::Write(const void *data, size_t n) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  const uint64_t from = position_;
  const uint64_t to = from + n;
  position_ = to;
  if (!seekable()) return WriteAt(from, data, n);
  end_ = std::max(end_, to);
  // Rounds the start up and the end down to page edges. Writing 10000 bytes at 1000 ends at 11000:
  // 1000 to 4096 is held, the page from 4096 to 8192 is written, and 8192 to 11000 is held. For
  // 100 bytes at 5000 the edges cross (8192 and 4096), so there is no whole page and all of it is
  // held.
  const uint64_t first_whole = (from + kPage - 1) / kPage * kPage;
  const uint64_t past_whole = to / kPage * kPage;
  if (first_whole >= past_whole) return Hold(from, to, bytes);
  std::string error = Hold(from, first_whole, bytes);
  if (error.empty()) {
    error = WriteAt(first_whole, bytes + (first_whole - from),
                    static_cast<size_t>(past_whole - first_whole));
  }
  // Whole pages written now stand over what was held of them.
  part_pages_.erase(part_pages_.lower_bound(first_whole / kPage),
                    part_pages_.lower_bound(past_whole / kPage));
  if (error.empty()) error = Hold(past_whole, to, bytes + (past_whole - from));
  return error;
}

std::string OutputFile::Hold(uint64_t from, uint64_t to,
                             const unsigned char *data) {
  while (from < to) {
    const uint64_t page = from / kPage;
    const uint64_t page_end = std::min(to, (page + 1) * kPage);
    auto found = part_pages_.find(page);
    if (found == part_pages_.end()) {
      // What the file has of the page already: none of it, unless the page
      // was written whole before. A read that fails fails the write: zeros
      // in its place would be written over those bytes.
      PartPage part;
      // Zeros stand for what the file does not have: a read at or past its end fills less than the
      // page and leaves the rest zero.
      part.bytes.assign(kPage, 0);
      part.written.assign(kPage, false);
      std::string error = ReadAt(page * kPage, part.bytes.data(), kPage);
      if (!error.empty()) return error;
      found = part_pages_.emplace(page, std::move(part)).first;
    }
    PartPage &part = found->second;
    for (uint64_t at = from; at < page_end; ++at) {
      const size_t i = static_cast<size_t>(at - page * kPage);
      part.bytes[i] = data[at - from];
      // A byte written twice counts once, so `count` reaches kPage only when the whole page has
      // been supplied.
      if (!part.written[i]) {
        part.written[i] = true;
        ++part.count;
      }
    }
    // Must come before `from` moves, as the step is measured from its old value.
    data += page_end - from;
    from = page_end;
    if (part.count == kPage) {
      std::string error =
          WriteAt(page * kPage, part.bytes.data(), part.bytes.size());
      part_pages_.erase(found);
      if (!error.empty()) return error;
    }
  }
  return {};
}

std::string OutputFile::WriteHeld() {
  for (const auto &[page, part] : part_pages_) {
    const uint64_t at = page * kPage;
    // The page holding the end is cut there, so the zeros after it do not lengthen the file: with
    // end_ at 11000, the page at 8192 writes 2808 bytes. A held page contains at least one written
    // byte, so `at` is below end_ and the subtraction cannot wrap.
    const size_t n = static_cast<size_t>(std::min(kPage, end_ - at));
    std::string error = WriteAt(at, part.bytes.data(), n);
    if (!error.empty()) return error;
  }
  part_pages_.clear();
  return {};
}

std::string OutputFile::Commit() {
  // Held pages go out before the file is closed; if one fails, the rename is skipped and the
  // target keeps its old content.
  std::string error = WriteHeld();
  return error.empty() ? CloseAndRename() : error;
}

namespace files_detail {
bool g_read_back_fails = false;
}  // namespace files_detail

std::string WriteFileAtomically(const std::string &path,
                                const std::vector<unsigned char> &data) {
  std::string error;
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, &error);
  if (!file) return error;
  error = file->Write(data.data(), data.size());
  // After a failed write, Commit is not called; destroying `file` on return discards the temporary
  // file.
  return error.empty() ? file->Commit() : error;
}

}  // namespace mirel::host
