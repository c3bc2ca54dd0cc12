#include "platform_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "platform_process.h"

namespace mirel::host {
namespace fs = std::filesystem;

std::string ReadWholeFile(const std::string &path, size_t limit,
                          std::vector<unsigned char> *out) {
  std::error_code ec;
  const fs::path p = fs::u8path(path);
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return path + ": no such file";
  if (fs::is_directory(st)) return path + ": is a directory";
  const uintmax_t size = fs::file_size(p, ec);
  if (ec) return path + ": cannot read its size";
  if (size > limit) {
    return path + ": " + std::to_string(size) + " bytes is more than the " +
           std::to_string(limit) + " bytes accepted";
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return path + ": cannot be opened";
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char *>(out->data()),
                           static_cast<std::streamsize>(size))) {
    return path + ": read failed";
  }
  return {};
}

std::string WriteFileAtomically(const std::string &path,
                                const std::vector<unsigned char> &data) {
  const fs::path target = fs::u8path(path);
  std::error_code ec;
  if (fs::is_directory(target, ec)) return path + ": is a directory";
  std::random_device entropy;
  const fs::path temp =
      target.parent_path() / fs::u8path("." + target.filename().u8string() +
                                        ".tmp-" + std::to_string(entropy()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return path + ": cannot create a file in its folder";
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return path + ": write failed";
    }
  }
  const std::string error = RenameOver(temp.u8string(), path);
  if (!error.empty()) {
    fs::remove(temp, ec);
    return path + ": " + error;
  }
  return {};
}

}  // namespace mirel::host
