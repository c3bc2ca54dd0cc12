/*
 * Reads and writes bytes at a position in memory or in a file. SequentialReader keeps a window on
 * its source: filled_ bytes of buffer_ that begin at offset start_, with at_ the next one to hand
 * out. Its position is start_ + at_, and reading, refilling and seeking must all keep that sum
 * true.
 */
#include "byte_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mirel::host {

size_t MemorySource::ReadAt(uint64_t offset, void *dst, size_t n,
                            std::string *) {
  if (offset >= size_) return 0;
  const size_t got = std::min<size_t>(n, size_ - static_cast<size_t>(offset));
  std::memcpy(dst, data_ + offset, got);
  return got;
}

ByteView MemorySource::View(uint64_t offset, size_t n, std::string *error) {
  // The offset is tested first, so the subtraction cannot wrap; an empty view at the very end is
  // allowed.
  if (offset > size_ || n > size_ - offset) {
    *error = "a view past the end of the data";
    return {};
  }
  return {data_ + offset, n};
}

SequentialReader::SequentialReader(ByteSource *source, size_t buffer)
    : source_(source), buffer_(buffer) {}

bool SequentialReader::Refill() {
  // An error sticks: no later refill asks the source again.
  if (!error_.empty()) return false;
  start_ += filled_;
  at_ = 0;
  filled_ = source_->ReadAt(start_, buffer_.data(), buffer_.size(), &error_);
  return filled_ > 0;
}

size_t SequentialReader::Read(void *dst, size_t n) {
  auto *out = static_cast<unsigned char *>(dst);
  size_t done = 0;
  while (done < n) {
    if (at_ == filled_) {
      // A large read skips the buffer.
      if (n - done >= buffer_.size() && error_.empty()) {
        // With the window emptied, start_ alone is the position, so adding the count read keeps it
        // right.
        start_ += filled_;
        at_ = filled_ = 0;
        const size_t got =
            source_->ReadAt(start_, out + done, n - done, &error_);
        start_ += got;
        done += got;
        break;
      }
      if (!Refill()) break;
    }
    const size_t take = std::min(n - done, filled_ - at_);
    std::memcpy(out + done, buffer_.data() + at_, take);
    at_ += take;
    done += take;
  }
  return done;
}

void SequentialReader::Seek(uint64_t position) {
  // A seek within the window, its end included, keeps the buffered bytes.
  if (position >= start_ && position <= start_ + filled_) {
    at_ = static_cast<size_t>(position - start_);
    return;
  }
  start_ = position;
  at_ = filled_ = 0;
}

ByteView FileSource::View(uint64_t offset, size_t n, std::string *error) {
  // No mapping is made for an empty range, and error is left as it was.
  if (n == 0) return {nullptr, 0};
  std::shared_ptr<const unsigned char> mapped = file_->Map(offset, n, error);
  if (!mapped) return {};
  const unsigned char *data = mapped.get();
  return {data, n, std::move(mapped)};
}

std::string MemorySink::Write(const void *data, size_t n) {
  if (at_ + n > out_->size()) out_->resize(at_ + n);
  std::memcpy(out_->data() + at_, data, n);
  at_ += n;
  return {};
}

std::string MemorySink::Seek(uint64_t position) {
  // Seeking past the end fills the gap with zeros.
  if (position > out_->size()) out_->resize(static_cast<size_t>(position));
  at_ = static_cast<size_t>(position);
  return {};
}

}  // namespace mirel::host
