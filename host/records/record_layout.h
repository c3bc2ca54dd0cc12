// The host's side of the records: byte offsets as the host lays them out,
// and an arena that places a ShadeCall, ShadeSample, ShadeSource and
// ShaderInfo amid random guard bytes so that any byte a module writes
// outside its fields shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mirel::host {

// Offsets written out as the host's interface gives them, independently of
// the header's struct declarations, so that the two check each other.
namespace layout {
inline constexpr size_t kInfoFlags = 12;
inline constexpr size_t kCallSample = 8;
inline constexpr size_t kCallSource = 8 + sizeof(void *);  // 12 on 32-bit
inline constexpr size_t kSampleColor = 280;
inline constexpr size_t kSampleAlpha = 292;
inline constexpr size_t kSampleFiltered = 296;
inline constexpr size_t kSampleEnd = 308;  // the module writes nothing here
inline constexpr size_t kSourceColor = 12;
inline constexpr size_t kSourceAlpha = 120;
}  // namespace layout

inline uint32_t LoadU32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreU32(unsigned char *p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline float LoadF32(const unsigned char *p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreF32(unsigned char *p, float v) {
  std::memcpy(p, &v, sizeof v);
}
inline void StorePtr(unsigned char *p, const void *v) {
  std::memcpy(p, &v, sizeof v);
}

// A ShaderInfo, ShadeCall, ShadeSample and ShadeSource, each with host
// bytes after its last field, separated by guard gaps, all filled with a
// random pattern. After a call, Changes() lists every byte that differs
// from the snapshot other than the ones the caller says may change.
class RecordArena {
 public:
  // Room after each record's last field: the host's own bytes, which a
  // module must not touch either.
  static constexpr size_t kTail = 64;
  static constexpr size_t kGap = 48;

  explicit RecordArena(uint32_t seed);

  unsigned char *info() { return base() + info_at_; }
  unsigned char *call() { return base() + call_at_; }
  unsigned char *sample() { return base() + sample_at_; }
  unsigned char *source() { return base() + source_at_; }

  // Points the call record at a sample and a source (which may be the same
  // record, or null).
  void Link(const unsigned char *sample, const unsigned char *source);

  void SetSampleColor(const float (&color)[3]);
  void SetSourceColor(const float (&color)[3]);
  void SetSourceAlpha(uint32_t bits);

  uint32_t SampleAlpha() { return LoadU32(sample() + layout::kSampleAlpha); }
  float Filtered(int k) {
    return LoadF32(sample() + layout::kSampleFiltered +
                   4 * static_cast<size_t>(k));
  }
  uint32_t InfoFlags() { return LoadU32(info() + layout::kInfoFlags); }
  void SetInfoFlags(uint32_t flags) {
    StoreU32(info() + layout::kInfoFlags, flags);
  }

  // Remembers every byte, guards included.
  void Snapshot();

  // A byte range (relative to `record`) that may differ from the snapshot.
  struct Allowed {
    const unsigned char *record;
    size_t offset;
    size_t size;
  };
  // Describes each byte changed since Snapshot() outside the allowed ranges
  // ("sample+312: 0x5a -> 0x00"), at most `limit` of them; empty if none.
  std::string Changes(const std::vector<Allowed> &allowed,
                      size_t limit = 8) const;

  // The sample's alpha and filteredColor: what a shade call may write.
  std::vector<Allowed> ShadeWrites() {
    return {{sample(), layout::kSampleAlpha,
             layout::kSampleEnd - layout::kSampleAlpha}};
  }

 private:
  unsigned char *base() {
    return reinterpret_cast<unsigned char *>(storage_.data());
  }
  const unsigned char *base() const {
    return reinterpret_cast<const unsigned char *>(storage_.data());
  }
  std::string Where(size_t at) const;

  std::vector<uint64_t> storage_;  // 8-byte aligned, like a host's records
  std::vector<unsigned char> snapshot_;
  size_t info_at_, call_at_, sample_at_, source_at_, size_;
};

}  // namespace mirel::host
