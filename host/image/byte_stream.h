// Where image bytes come from and go to: a file or memory, behind one
// interface each, so that every codec reads and writes the same way whether
// it is handed a whole file's bytes or a file being streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform_files.h"

namespace mirel::host {

// Bytes [offset, offset + size) of a source, held for as long as the view
// lives: mapped from a file, or pointing into memory.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const unsigned char *data, size_t size,
           std::shared_ptr<const void> keep = nullptr)
      : data_(data), size_(size), keep_(std::move(keep)) {}
  const unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char *data_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<const void>
      keep_;  // the mapping, unmapped with the last view
};

// Bytes read at any offset, from any thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at `offset` (fewer only at the end); returns the
  // count, or sets `error` (naming the file) and returns 0.
  virtual size_t ReadAt(uint64_t offset, void *dst, size_t n,
                        std::string *error) = 0;
  // A view of `n` bytes at `offset`, which must lie within the source; an
  // empty view with `error` set when it cannot be had.
  virtual ByteView View(uint64_t offset, size_t n, std::string *error) = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const unsigned char *data, size_t size)
      : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void *dst, size_t n,
                std::string *error) override;
  ByteView View(uint64_t offset, size_t n, std::string *error) override;

 private:
  const unsigned char *data_;
  size_t size_;
};

// Reads a source front to back through a buffer, for decoders that take
// their input as a stream. Seek moves anywhere.
class SequentialReader {
 public:
  explicit SequentialReader(ByteSource *source, size_t buffer = 1 << 16);
  // Reads up to `n` bytes; fewer only at the end or on an error (error()).
  size_t Read(void *dst, size_t n);
  // The next byte, or -1 at the end or on an error.
  int Get() {
    if (at_ < filled_) return buffer_[at_++];
    return Refill() ? buffer_[at_++] : -1;
  }
  void Seek(uint64_t position);
  uint64_t position() const { return start_ + at_; }
  uint64_t size() const { return source_->size(); }
  const std::string &error() const { return error_; }

 private:
  bool Refill();

  ByteSource *source_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;  // offset of buffer_[0]
  size_t at_ = 0, filled_ = 0;
  std::string error_;
};

// Where bytes are written: appended at a position that a seekable sink can
// move (a format that writes an index after its data goes back to it).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool seekable() const = 0;
  // Returns an error naming the file, empty on success.
  virtual std::string Write(const void *data, size_t n) = 0;
  virtual std::string Seek(uint64_t position) = 0;
  virtual uint64_t position() const = 0;
};

class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<unsigned char> *out) : out_(out) {}
  bool seekable() const override { return true; }
  std::string Write(const void *data, size_t n) override;
  std::string Seek(uint64_t position) override;
  uint64_t position() const override { return at_; }

 private:
  std::vector<unsigned char> *out_;
  size_t at_ = 0;
};

// A file read at offsets and viewed through mappings of a range at a time.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(InputFile *file) : file_(file) {}
  uint64_t size() const override { return file_->size(); }
  size_t ReadAt(uint64_t offset, void *dst, size_t n,
                std::string *error) override {
    return file_->ReadAt(offset, dst, n, error);
  }
  ByteView View(uint64_t offset, size_t n, std::string *error) override;

 private:
  InputFile *file_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(OutputFile *file) : file_(file) {}
  bool seekable() const override { return file_->seekable(); }
  std::string Write(const void *data, size_t n) override {
    return file_->Write(data, n);
  }
  std::string Seek(uint64_t position) override { return file_->Seek(position); }
  uint64_t position() const override { return file_->position(); }

 private:
  OutputFile *file_;
};

}  // namespace mirel::host
