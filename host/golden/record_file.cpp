/*
 * Turns a GoldenRecord into one run of bytes and back, refusing bytes that break the layout.
 * Encoding appends the fields in order, patches the total size into the header, then appends the
 * checksum, which therefore covers the size. Decoding settles magic, version, size and checksum on
 * the raw bytes; only then does a Reader walk the fields, and a count is held against the bytes
 * left before a vector is sized by it. Both sides must keep the same field order, since the bytes
 * carry no field names.
 */
#include "record_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace mirel::host {
namespace {

// Where each field sits in the fixed part of the header.
constexpr size_t kVersionAt = 8;
constexpr size_t kSizeAt = 12;
// Eight bytes of magic and six words: version, size, seed, shade count, flags count, settings
// count; 8 + 6 * 4 = 32.
constexpr size_t kFixedHeader = 32;      // magic to the settings count
constexpr size_t kMaxText = 0xffff;      // a length is 16 bits
// These three must match what the encoder writes per item: the decoder tests counts against the
// bytes left with them before it allocates.
constexpr size_t kShadeCaseWords = 7;    // color[3], filter[3], alpha
constexpr size_t kShadeResultWords = 5;  // status, alpha, filtered[3]
constexpr size_t kInfoResultWords = 2;   // status, flags

}  // namespace

uint32_t RecordChecksum(const unsigned char *data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a length of at most 32 bits at once.
  while (size > 0) {
    const uInt n = static_cast<uInt>(
        std::min<size_t>(size, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

namespace {

// Built byte by byte, so neither alignment nor the machine's byte order matters. Without the
// casts, a top byte of 0x80 or more would be shifted out of an int's range.
uint32_t ReadLe32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class Writer {
 public:
  void U16(uint32_t v) {
    bytes_.push_back(static_cast<unsigned char>(v));
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes_.push_back(static_cast<unsigned char>(v >> shift));
    }
  }
  void Text(const std::string &s) {
    // A longer text is cut to 65535 bytes, so that the 16-bit length agrees with the bytes that
    // follow it.
    const size_t n = std::min(s.size(), kMaxText);
    U16(static_cast<uint32_t>(n));
    bytes_.insert(bytes_.end(), s.begin(),
                  s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Bytes(const unsigned char *p, size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
  }
  // Puts `v` at `at`, over what is there.
  void PatchU32(size_t at, uint32_t v) {
    // Overwrites in place without growing the buffer, so these four bytes must have been appended
    // already.
    for (size_t k = 0; k < 4; ++k) {
      bytes_[at + k] = static_cast<unsigned char>(v >> (8 * k));
    }
  }
  // The checksum of everything so far, appended.
  void Checksum() { U32(RecordChecksum(bytes_.data(), bytes_.size())); }
  size_t size() const { return bytes_.size(); }
  std::vector<unsigned char> Take() { return std::move(bytes_); }

 private:
  std::vector<unsigned char> bytes_;
};

// Reads words in order; a read past the end (the checksum excluded) sets
// failed() and gives zeros, so the decoder checks once per part.
class Reader {
 public:
  Reader(const unsigned char *data, size_t end) : data_(data), end_(end) {}
  uint32_t U16() {
    if (!Have(2)) return 0;
    const uint32_t v = static_cast<uint32_t>(data_[at_]) |
                       static_cast<uint32_t>(data_[at_ + 1]) << 8;
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Have(4)) return 0;
    const uint32_t v = ReadLe32(data_ + at_);
    at_ += 4;
    return v;
  }
  std::string Text() {
    const size_t n = U16();
    if (!Have(n)) return {};
    std::string s(reinterpret_cast<const char *>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // Whether `count` items of `words` words each are still to come.
  bool HaveWords(uint64_t count, size_t words) const {
    // Divides what is left instead of multiplying the count, which could overflow. With 100 bytes
    // left and 7 words an item, 100 / 28 gives 3, so a count of 4 is refused.
    return count <= (end_ - at_) / (4 * words);
  }
  bool failed() const { return failed_; }
  size_t at() const { return at_; }
  size_t left() const { return end_ - at_; }

 private:
  bool Have(size_t n) {
    // at_ never passes end_, so the subtraction cannot wrap. Once failed, later reads fail too,
    // even ones that would fit.
    if (failed_ || end_ - at_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  const unsigned char *data_;
  size_t end_, at_ = 0;
  bool failed_ = false;
};

RecordRead Problem(RecordProblem problem, const std::string &why) {
  return {problem, why};
}

RecordRead Corrupt(const std::string &why) {
  return Problem(RecordProblem::kCorrupt, "corrupt record: " + why);
}

std::string Hex(uint32_t v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

std::vector<unsigned char> EncodeRecord(const GoldenRecord &r) {
  Writer w;
  w.Bytes(kRecordMagic, sizeof kRecordMagic);
  w.U32(kRecordFormatVersion);
  w.U32(0);  // the size, filled in below
  w.U32(r.inputs.seed);
  w.U32(static_cast<uint32_t>(r.inputs.shade.size()));
  w.U32(static_cast<uint32_t>(r.inputs.info_flags.size()));
  w.U32(static_cast<uint32_t>(r.settings.size()));
  w.Text(r.host);
  w.Text(r.target);
  for (const ShadeCase &c : r.inputs.shade) {
    for (uint32_t v : c.color) w.U32(v);
    for (uint32_t v : c.filter) w.U32(v);
    w.U32(c.alpha);
  }
  for (uint32_t f : r.inputs.info_flags) w.U32(f);
  for (const SettingOutputs &s : r.settings) {
    w.U32(s.setting);
    w.U32(s.run ? 1 : 0);
    if (!s.run) continue;
    // No counts are written with the outputs: the decoder sizes them by the header's shade and
    // flags counts, so a setting that was run must hold one result per input.
    for (const ShadeResult &o : s.shade) {
      w.U32(o.status);
      w.U32(o.alpha);
      for (uint32_t v : o.filtered) w.U32(v);
    }
    for (const InfoResult &o : s.info) {
      w.U32(o.status);
      w.U32(o.flags);
    }
    for (uint32_t v : s.notify) w.U32(v);
  }
  // The 4 is for the checksum still to come. With no inputs, no settings and both texts empty, the
  // size is 32 for the header, 2 + 2 for the text lengths and 4 for the checksum: 40. Patching
  // after Checksum would leave the checksum wrong.
  w.PatchU32(kSizeAt, static_cast<uint32_t>(w.size() + 4));
  w.Checksum();
  return w.Take();
}

bool HasRecordMagic(const unsigned char *data, size_t size) {
  return size >= sizeof kRecordMagic &&
         std::memcmp(data, kRecordMagic, sizeof kRecordMagic) == 0;
}

RecordRead DecodeRecord(const unsigned char *data, size_t size,
                        GoldenRecord *out) {
  // Tested before the prefix check below, where comparing zero bytes would match and report an
  // empty file as truncated.
  if (size == 0) return Problem(RecordProblem::kForeign, "empty, not a record");
  if (!HasRecordMagic(data, size)) {
    // Fewer than eight bytes that agree with the magic as far as they go are a record cut short;
    // with other bytes they are foreign.
    if (size < sizeof kRecordMagic &&
        std::memcmp(data, kRecordMagic, size) == 0) {
      return Problem(RecordProblem::kTruncated,
                     "truncated record: " + std::to_string(size) +
                         " bytes, cut inside its magic");
    }
    return Problem(RecordProblem::kForeign,
                   "not a shader-host record (it does not start as one)");
  }
  // From here on there are at least 36 bytes, so the fixed-offset reads of version and size, and
  // of the last four bytes, stay inside the data.
  if (size < kFixedHeader + 4) {
    return Problem(RecordProblem::kTruncated,
                   "truncated record: " + std::to_string(size) +
                       " bytes, less than its header");
  }
  const uint32_t version = ReadLe32(data + kVersionAt);
  // Comes before the size and checksum tests, so that a later format is reported as newer even if
  // it arranges those differently.
  if (version > kRecordFormatVersion) {
    return Problem(RecordProblem::kNewer,
                   "a record of format version " + std::to_string(version) +
                       ", newer than this shader-host reads (version " +
                       std::to_string(kRecordFormatVersion) +
                       "): compare it with a shader-host at least as new as "
                       "the one that made it");
  }
  if (version == 0) return Corrupt("format version 0");
  const uint32_t declared = ReadLe32(data + kSizeAt);
  if (size < declared) {
    return Problem(RecordProblem::kTruncated,
                   "truncated record: " + std::to_string(size) +
                       " bytes of the " + std::to_string(declared) +
                       " its header gives");
  }
  if (size > declared) {
    return Corrupt(std::to_string(size - declared) +
                   " bytes after the end its header gives (" +
                   std::to_string(declared) + " bytes)");
  }
  const uint32_t stored = ReadLe32(data + size - 4);
  const uint32_t computed = RecordChecksum(data, size - 4);
  if (stored != computed) {
    return Corrupt("its checksum is " + Hex(stored) + " but its bytes give " +
                   Hex(computed) + ": it was changed after it was written");
  }

  // The checksum holds: what follows is what a writer wrote, so a mismatch
  // now is a writer that did not follow the format.
  Reader in(data, size - 4);
  in.U32(), in.U32(), in.U32(), in.U32();  // magic, version, size
  GoldenRecord r;
  r.inputs.seed = in.U32();
  const uint32_t shade_cases = in.U32();
  const uint32_t flags_words = in.U32();
  const uint32_t settings = in.U32();
  r.host = in.Text();
  r.target = in.Text();
  if (in.failed()) return Corrupt("its header runs past its end");
  // Must precede the resize: the count comes from the file and could ask for up to 4294967295
  // cases.
  if (!in.HaveWords(shade_cases, kShadeCaseWords)) {
    return Corrupt(std::to_string(shade_cases) +
                   " shade inputs, more than the file holds");
  }
  r.inputs.shade.resize(shade_cases);
  for (ShadeCase &c : r.inputs.shade) {
    for (uint32_t &v : c.color) v = in.U32();
    for (uint32_t &v : c.filter) v = in.U32();
    c.alpha = in.U32();
  }
  if (!in.HaveWords(flags_words, 1)) {
    return Corrupt(std::to_string(flags_words) +
                   " flags words, more than the file holds");
  }
  r.inputs.info_flags.resize(flags_words);
  for (uint32_t &f : r.inputs.info_flags) f = in.U32();

  const std::vector<FpSetting> &all = AllFpSettings();
  if (settings != all.size()) {
    return Corrupt(std::to_string(settings) +
                   " settings, where version 1 has " +
                   std::to_string(all.size()));
  }
  for (FpSetting expected : all) {
    SettingOutputs s;
    s.setting = in.U32();
    const uint32_t run = in.U32();
    // Tested before the values are used: a failed read gives 0, which would pass for setting 0 and
    // for not run.
    if (in.failed()) return Corrupt("its settings run past its end");
    if (s.setting != expected) {
      return Corrupt("setting " + Hex(s.setting) + " where " + Hex(expected) +
                     " (" + FpSettingName(expected) + ") belongs");
    }
    if (run > 1) {
      return Corrupt("setting " + FpSettingName(expected) + " marked " +
                     std::to_string(run) + ", where 1 is run and 0 not");
    }
    s.run = run == 1;
    if (s.run) {
      // The first test bounds the shade results alone, the second all outputs together, summed in
      // 64 bits so that large counts cannot wrap. For 10 shade inputs and 4 flags words: 10 * 5 +
      // 4 * 2 + 3 = 61 words, or 244 bytes. Once both pass, the reads below cannot fail.
      if (!in.HaveWords(shade_cases, kShadeResultWords) ||
          !in.HaveWords(uint64_t{shade_cases} * kShadeResultWords +
                            uint64_t{flags_words} * kInfoResultWords +
                            kNotifications,
                        1)) {
        return Corrupt("the outputs of " + FpSettingName(expected) +
                       " run past its end");
      }
      s.shade.resize(shade_cases);
      for (ShadeResult &o : s.shade) {
        o.status = in.U32();
        o.alpha = in.U32();
        for (uint32_t &v : o.filtered) v = in.U32();
      }
      s.info.resize(flags_words);
      for (InfoResult &o : s.info) {
        o.status = in.U32();
        o.flags = in.U32();
      }
      for (uint32_t &v : s.notify) v = in.U32();
    }
    r.settings.push_back(std::move(s));
  }
  // Every byte must belong to a field, so extra ones are refused even though size and checksum
  // agree.
  if (in.left() != 0) {
    return Corrupt(std::to_string(in.left()) +
                   " bytes between its last setting and its checksum");
  }
  *out = std::move(r);
  // out is written only once everything has passed; after a refusal it holds what it did before.
  return {};
}

}  // namespace mirel::host
