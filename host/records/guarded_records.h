// Records a check places so that each ends exactly where a read-only page
// begins: a write just past a record's last field faults at once, even one
// that puts back the bytes it read, and the crash report says which
// record's end was crossed.
#pragma once

#include <cstddef>
#include <string>

namespace mirel::host {

// A ShaderInfo, ShadeCall, ShadeSample and ShadeSource, each ending exactly
// at its last field, where a read-only page begins. Filled with a pattern;
// the call record points at the sample and the source.
class GuardedRecords {
 public:
  GuardedRecords();
  ~GuardedRecords();
  GuardedRecords(const GuardedRecords &) = delete;
  GuardedRecords &operator=(const GuardedRecords &) = delete;

  // False when the pages could not be had; `error` says why.
  bool ok() const { return pages_ != nullptr; }
  const std::string &error() const { return error_; }

  unsigned char *info() { return record(0); }
  unsigned char *call() { return record(1); }
  unsigned char *sample() { return record(2); }
  unsigned char *source() { return record(3); }

 private:
  unsigned char *record(int i);
  unsigned char *pages_ = nullptr;
  size_t size_ = 0;
  std::string error_;
};

}  // namespace mirel::host
