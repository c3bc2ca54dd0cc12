// Recognises what a file is from its header bytes (ELF or PE, which machine,
// library or not) so a host can say why a module cannot load in it, rather
// than pass on the platform loader's terse error.
#pragma once

#include <string>

namespace mirel::host {

enum class BinaryFormat { kUnknown, kElf, kPe };
enum class Machine { kUnknown, kX86, kX86_64, kArm, kArm64, kOther };

struct BinaryInfo {
  BinaryFormat format = BinaryFormat::kUnknown;
  Machine machine = Machine::kUnknown;
  int pointer_bits = 0;     // 32 or 64, 0 when unknown
  bool is_library = false;  // a shared object / DLL, not an executable
  // The headers point past the end of the file. glibc's loader maps such a
  // file and dies of SIGBUS touching the missing pages, so a host must not
  // hand it over.
  bool truncated = false;
  // Why the file could not be read at all ("Permission denied"); empty when
  // it could.
  std::string read_error;
};

// Reads the header of the file at `path`. A file that cannot be read, or is
// neither ELF nor PE, comes back with format kUnknown.
BinaryInfo SniffBinary(const std::string &path);

// One word for what a sniff found ("elf:x86_64:64:library"), so a process
// can pass it to another that then need not read the file again; Decode
// takes back what Encode wrote and refuses anything else.
std::string EncodeBinaryInfo(const BinaryInfo &info);
bool DecodeBinaryInfo(const std::string &text, BinaryInfo *info);

// The format and machine of the running program itself.
BinaryInfo ThisProcess();

// "32-bit x86 Windows DLL", "64-bit x86 Linux shared object", ...
std::string Describe(const BinaryInfo &info);

// True when a library of this kind could load into the running program.
bool LoadableHere(const BinaryInfo &info);

}  // namespace mirel::host
