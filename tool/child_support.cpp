/*
 * Turns values into "name value" argument pairs and back, makes a folder with a random name for a
 * command's files, and reads back a capped amount of what a child printed. FieldArgs and
 * ReadFieldArgs must be given the same names in the same order, since the reader matches by
 * position. The folder is the caller's to remove.
 */
#include "child_support.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace mirel::cli {

namespace fs = std::filesystem;

std::vector<std::string> FieldArgs(const FieldNames &names,
                                   const std::vector<std::string> &values) {
  std::vector<std::string> args;
  // Stops at the shorter list, so a missing value drops its name too, and ReadFieldArgs then
  // refuses the result by its length.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    args.emplace_back(names[i]);
    args.push_back(values[i]);
  }
  return args;
}

bool ReadFieldArgs(const std::vector<std::string> &args,
                   const FieldNames &names, std::vector<std::string> *values) {
  if (args.size() != 2 * names.size()) return false;
  values->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    // On a mismatch `*values` keeps the fields read so far, so it is meaningful only when the
    // result is true.
    if (args[2 * i] != names[i]) return false;
    values->push_back(args[2 * i + 1]);
  }
  return true;
}

bool MakeScratchDir(const std::string &command, std::string *dir,
                    std::string *why) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) {
    *why = "no usable temporary directory: " + ec.message() +
           " (set TMPDIR, or TMP on Windows, to a writable folder)";
    return false;
  }
  std::random_device entropy;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path p = tmp / fs::u8path("shader-host-" + command + "-" +
                                        std::to_string(entropy()));
    // False with `ec` clear means the folder already exists, so another number is tried; a real
    // error ends the loop.
    if (fs::create_directory(p, ec)) {
      *dir = p.u8string();
      return true;
    }
    if (ec) break;
  }
  *why = "no usable temporary directory: cannot create a folder in " +
         tmp.u8string() + ": " + ec.message() +
         " (set TMPDIR, or TMP on Windows, to a writable folder)";
  return false;
}

std::string ReadKeptOutput(const std::string &path, bool *cut) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  // One byte over the limit tells a full file from a longer one: 65536 bytes leave `cut` false,
  // 65537 set it.
  std::string text(kKeptOutputBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  *cut = text.size() > kKeptOutputBytes;
  if (*cut) text.resize(kKeptOutputBytes);
  return text;
}

}  // namespace mirel::cli
