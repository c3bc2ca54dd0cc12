// The record file: a GoldenRecord in bytes, the same from every host. The
// format is set out in docs/records.md; in short, little-endian words after
// a magic and a version, the whole file's size, the inputs once, then the
// outputs under each setting, and a CRC-32 of all that comes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "golden_record.h"

namespace mirel::host {

// The version this host writes and the newest it reads.
inline constexpr uint32_t kRecordFormatVersion = 1;
// The first eight bytes of every record. The high first byte and the line
// ends after the name show a file mangled as text.
inline constexpr unsigned char kRecordMagic[8] = {0x89, 'M',  'R',  'E',
                                                  'C',  '\r', '\n', 0x1a};

// The most bytes a record may have: far more than any host writes.
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;

std::vector<unsigned char> EncodeRecord(const GoldenRecord &record);

// What is wrong with bytes given as a record.
enum class RecordProblem {
  kNone,
  kForeign,    // not a record at all: no magic
  kNewer,      // a later format than this host reads
  kTruncated,  // shorter than its header says
  kCorrupt,    // its checksum or its structure is wrong
};

struct RecordRead {
  RecordProblem problem = RecordProblem::kNone;
  std::string why;  // for a problem: what, in words that follow a file name
  bool ok() const { return problem == RecordProblem::kNone; }
};

// The checksum a record ends with: zlib's CRC-32 of `size` bytes.
uint32_t RecordChecksum(const unsigned char *data, size_t size);

// Whether `data` starts as a record does.
bool HasRecordMagic(const unsigned char *data, size_t size);

// Reads a record made by EncodeRecord. Anything else is refused with a
// reason; nothing is allocated beyond what the bytes themselves hold.
RecordRead DecodeRecord(const unsigned char *data, size_t size,
                        GoldenRecord *out);

}  // namespace mirel::host
