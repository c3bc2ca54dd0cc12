#include "platform_files.h"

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
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

fs::path FolderOf(const fs::path &p) {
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
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int why = errno;
    return path + ": cannot be opened" +
           (why != 0 ? std::string(": ") + std::strerror(why) : "");
  }
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char *>(out->data()),
                           static_cast<std::streamsize>(size))) {
    return path + ": read failed";
  }
  return {};
}

bool IsReservedWindowsName(const std::string &path) {
  const size_t slash = path.find_last_of("/\\:");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &c : base) {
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
  const bool straight = fs::is_fifo(st) || fs::is_character_file(st);
  if (!straight && fs::exists(st) && !fs::is_regular_file(st)) {
    *error = path + ": is neither a regular file, a FIFO nor a device";
    return nullptr;
  }
  return files_detail::OpenOutput(target.u8string(), path, straight, error);
}

std::string WriteFileAtomically(const std::string &path,
                                const std::vector<unsigned char> &data) {
  std::string error;
  const std::unique_ptr<OutputFile> file = OutputFile::Create(path, &error);
  if (!file) return error;
  error = file->Write(data.data(), data.size());
  return error.empty() ? file->Commit() : error;
}

}  // namespace mirel::host
