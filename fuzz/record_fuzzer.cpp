// Fuzzes the record file's reader on arbitrary bytes: each input is refused
// with a problem and a reason, or read whole; a record read is written back
// to the same bytes, and compared with itself differs nowhere. The input is
// read a second time with its size field and checksum made right, so that
// the fuzzer reaches the structure behind them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "golden_compare.h"
#include "record_file.h"

namespace {

void Fail(const char *why) {
  (void)std::fprintf(stderr, "record_fuzzer: %s\n", why);
  std::abort();
}

void Read(const std::vector<unsigned char> &bytes) {
  mirel::host::GoldenRecord record;
  const mirel::host::RecordRead read =
      mirel::host::DecodeRecord(bytes.data(), bytes.size(), &record);
  if (read.ok() != read.why.empty()) Fail("a problem without a reason");
  if (!read.ok()) return;
  if (mirel::host::EncodeRecord(record) != bytes) {
    Fail("a record read does not write back to the same bytes");
  }
  const mirel::host::Comparison c =
      mirel::host::CompareRecords(record, record, 4);
  if (!c.inputs_differ.empty() || c.differences != 0) {
    Fail("a record differs from itself");
  }
  for (const mirel::host::SkippedSetting &s : c.skipped) {
    if (s.in_first || s.in_second) Fail("a setting run on one side only");
  }
}

void Store32(std::vector<unsigned char> &bytes, size_t at, uint32_t v) {
  for (size_t k = 0; k < 4; ++k) {
    bytes[at + k] = static_cast<unsigned char>(v >> (8 * k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  Read(bytes);
  // The header's size (at 12) and the trailing CRC-32, as a writer sets
  // them.
  if (size >= 16 + 4 && size <= UINT32_MAX) {
    Store32(bytes, 12, static_cast<uint32_t>(size));
    Store32(bytes, size - 4,
            mirel::host::RecordChecksum(bytes.data(), size - 4));
    Read(bytes);
  }
  return 0;
}
