#include "stream_shader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "byte_stream.h"
#include "platform_files.h"

namespace mirel::host {
namespace {

// A band is about this many pixels: a few hundred KiB a stage, so a band
// stays in cache from shading to encoding, and enough rows that handing
// one on costs little beside shading it.
constexpr size_t kBandPixels = size_t{1} << 16;
static_assert(kMostBandPixels >= 2 * kBandPixels, "room for a chunk's rows");

struct Band {
  std::vector<float> in;
  std::vector<float> out;  // unused where the input is four floats a pixel
  std::vector<unsigned char> pass_through;  // the channels not shaded
  std::vector<unsigned char> prepared;
};

class Pipeline {
 public:
  Pipeline(ShaderShadeFn shade, RowDecoder *decoder, RowEncoder *encoder,
           const ShadeFileOptions &options, int band_rows, unsigned workers)
      : shade_(shade),
        decoder_(decoder),
        encoder_(encoder),
        options_(options),
        source_(MakeShadeSource(options.shading)),
        width_(static_cast<size_t>(decoder->info().width)),
        height_(decoder->info().height),
        in_channels_(static_cast<size_t>(decoder->info().channels)),
        colour_(decoder->info().desc.channels.empty() ||
                decoder->info().shaded.colour[0] >= 0),
        band_rows_(band_rows),
        bands_((height_ + band_rows - 1) / band_rows),
        workers_(workers),
        // Each worker's band, one being read (by a thread of its own) and
        // one being written, and one spare each so that neither end waits
        // on the other's step.
        slots_(std::min<size_t>(workers + (decoder->concurrent() ? 2 : 4),
                                static_cast<size_t>(bands_))),
        shaded_(static_cast<size_t>(bands_), 0) {}

  // Returns the first error of any stage, empty when every band is written.
  std::string Run(ShadeFileResult *counts) {
    std::vector<std::thread> threads;
    if (!decoder_->concurrent())
      threads.emplace_back([this] { Guard([this] { ReadAll(); }); });
    for (unsigned t = 0; t < workers_; ++t) {
      threads.emplace_back([this] { Guard([this] { Shade(); }); });
    }
    threads.emplace_back([this] { Guard([this] { WriteAll(); }); });
    Report();
    for (auto &t : threads) t.join();
    counts->non_finite = non_finite_;
    counts->above_one = above_one_;
    counts->below_zero = below_zero_;
    counts->translucent = translucent_;
    return error_;
  }

 private:
  int FirstRow(int band) const { return band * band_rows_; }
  int RowsOf(int band) const {
    return std::min(band_rows_, height_ - FirstRow(band));
  }
  size_t PassThroughBytes(int band) const {
    const RowImageInfo &info = decoder_->info();
    return PassThroughFor(info.desc, info.shaded, FirstRow(band), RowsOf(band))
        .bytes;
  }
  // Whether a band is shaded where it was read: with four floats a pixel in
  // as out, each sample is read before its pixel is written.
  bool InPlace() const { return in_channels_ == 4; }
  float *OutOf(Band &band) const {
    return InPlace() ? band.in.data() : band.out.data();
  }
  Band &SlotOf(int band) {
    return slots_[static_cast<size_t>(band) % slots_.size()];
  }
  // Whether band `band` may have its slot: the band that had it is out.
  bool SlotFree(int band) const {
    return band - written_ < static_cast<int>(slots_.size());
  }

  void Fail(const std::string &error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = error;
    failed_ = true;
    changed_.notify_all();
  }

  template <typename F>
  void Guard(F body) {
    try {
      body();
    } catch (const std::bad_alloc &) {
      Fail("out of memory for a band of " + std::to_string(band_rows_) +
           " rows of " + std::to_string(width_) + " pixels");
    } catch (const std::exception &e) {
      Fail(e.what());
    }
  }

  // Bands in order from the top, for decoders that take them so.
  void ReadAll() {
    for (int k = 0; k < bands_; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || SlotFree(k); });
        if (failed_) return;
      }
      Band &band = SlotOf(k);
      band.in.resize(static_cast<size_t>(RowsOf(k)) * width_ * in_channels_);
      band.pass_through.resize(PassThroughBytes(k));
      const std::string error = decoder_->ReadBand(
          FirstRow(k), RowsOf(k), band.in.data(), band.pass_through.data());
      if (!error.empty()) return Fail(error);
      const std::lock_guard<std::mutex> lock(mutex_);
      read_ = k + 1;
      read_rows_ += RowsOf(k);
      changed_.notify_all();
    }
  }

  void Shade() {
    const bool concurrent = decoder_->concurrent();
    size_t non_finite = 0, above_one = 0, below_zero = 0, translucent = 0;
    for (;;) {
      int k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_ || next_ >= bands_) break;
        k = next_++;
        changed_.wait(lock, [&] {
          return failed_ || (SlotFree(k) && (concurrent || read_ > k));
        });
        if (failed_) break;
      }
      Band &band = SlotOf(k);
      const size_t pixels = static_cast<size_t>(RowsOf(k)) * width_;
      if (concurrent) {
        band.in.resize(pixels * in_channels_);
        band.pass_through.resize(PassThroughBytes(k));
        const std::string error = decoder_->ReadBand(
            FirstRow(k), RowsOf(k), band.in.data(), band.pass_through.data());
        if (!error.empty()) return Fail(error);
      }
      if (!InPlace()) band.out.resize(pixels * 4);
      float *out = OutOf(band);
      // A part with no colour has nothing to shade: its channels pass.
      if (colour_) {
        ShadePixels(shade_, &source_, band.in.data(), in_channels_, out,
                    pixels);
      }
      for (size_t i = 0; colour_ && i < pixels; ++i) {
        const float *p = out + i * 4;
        non_finite += std::isfinite(p[0]) && std::isfinite(p[1]) &&
                              std::isfinite(p[2]) && std::isfinite(p[3])
                          ? 0
                          : 1;
        above_one += p[0] > 1.0f || p[1] > 1.0f || p[2] > 1.0f ? 1 : 0;
        below_zero += p[0] < 0.0f || p[1] < 0.0f || p[2] < 0.0f ? 1 : 0;
        translucent += p[3] == 1.0f ? 0 : 1;
      }
      encoder_->Prepare(FirstRow(k), RowsOf(k), out, &band.prepared);
      const std::lock_guard<std::mutex> lock(mutex_);
      shaded_[static_cast<size_t>(k)] = 1;
      shaded_rows_ += RowsOf(k);
      if (concurrent) read_rows_ += RowsOf(k);
      changed_.notify_all();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    non_finite_ += non_finite;
    above_one_ += above_one;
    below_zero_ += below_zero;
    translucent_ += translucent;
  }

  void WriteAll() {
    for (int k = 0; k < bands_; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return failed_ || shaded_[static_cast<size_t>(k)] != 0;
        });
        if (failed_) return;
      }
      Band &band = SlotOf(k);
      const std::string error =
          encoder_->WriteBand(FirstRow(k), RowsOf(k), OutOf(band),
                              band.pass_through.data(), band.prepared);
      if (!error.empty()) return Fail(error);
      const std::lock_guard<std::mutex> lock(mutex_);
      written_ = k + 1;
      written_rows_ += RowsOf(k);
      changed_.notify_all();
    }
  }

  // On the calling thread: waits for the stages to move, and tells. A
  // change is told once its percentage moves and a tenth of a second has
  // passed since the last, so a terminal is not flooded; the end always.
  void Report() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    StreamProgress seen;
    seen.width = static_cast<int>(width_);
    seen.rows = height_;
    seen.read = -1;
    auto percent = [this](int rows) {
      return static_cast<int>(int64_t{rows} * 100 / height_);
    };
    Clock::time_point last_told = Clock::now() - std::chrono::seconds(1);
    StreamProgress told = seen;
    for (;;) {
      changed_.wait(lock, [&] {
        return failed_ || written_ == bands_ || read_rows_ != seen.read ||
               shaded_rows_ != seen.shaded || written_rows_ != seen.written;
      });
      if (failed_) return;
      seen.read = read_rows_;
      seen.shaded = shaded_rows_;
      seen.written = written_rows_;
      const bool done = written_ == bands_;
      const bool moved = percent(seen.read) != percent(told.read) ||
                         percent(seen.shaded) != percent(told.shaded) ||
                         percent(seen.written) != percent(told.written);
      const Clock::time_point now = Clock::now();
      if (options_.progress &&
          (done ||
           (moved && now - last_told >= std::chrono::milliseconds(100)))) {
        told = seen;
        last_told = now;
        lock.unlock();
        options_.progress(seen);
        lock.lock();
      }
      if (done) return;
    }
  }

  ShaderShadeFn shade_;
  RowDecoder *decoder_;
  RowEncoder *encoder_;
  const ShadeFileOptions &options_;
  ShadeSource source_;
  const size_t width_;
  const int height_;
  const size_t in_channels_;
  const bool colour_;
  const int band_rows_;
  const int bands_;
  const unsigned workers_;
  std::vector<Band> slots_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool failed_ = false;
  std::string error_;
  int next_ = 0;     // the next band a worker takes
  int read_ = 0;     // bands read, by a decoder that takes them in order
  int written_ = 0;  // bands written
  std::vector<char> shaded_;
  int read_rows_ = 0, shaded_rows_ = 0, written_rows_ = 0;
  size_t non_finite_ = 0, above_one_ = 0, below_zero_ = 0, translucent_ = 0;
};

}  // namespace

std::string CannotHoldList(const std::vector<std::string> &values_lost,
                           const std::vector<std::string> &file_lost) {
  std::string list;
  for (const std::string &v : values_lost) {
    list += (list.empty() ? "" : ", ") + v;
  }
  for (const std::string &f : file_lost) {
    list += (list.empty() ? "" : "; ") + f;
  }
  return list;
}

int BandRows(int width, int height) {
  const size_t w = static_cast<size_t>(std::max(width, 1));
  return static_cast<int>(std::clamp<size_t>(
      (kBandPixels + w - 1) / w, 1, static_cast<size_t>(std::max(height, 1))));
}

namespace {

// The rows a band of `info`'s image has, for `options`: a small image
// still gets a band for each worker. Empty `error` when the band can be
// held in this build.
int BandRowsFor(const RowImageInfo &info, const ShadeFileOptions &options,
                const std::string &input, std::string *error) {
  const int per_worker =
      static_cast<int>(static_cast<unsigned>(info.height) /
                       std::max(1u, options.shading.threads));
  const int band_rows =
      std::clamp(options.band_rows > 0
                     ? options.band_rows
                     : std::min(BandRows(info.width, info.height), per_worker),
                 1, info.height);
  // A band's pixels, in and out, must be addressable in this build.
  const size_t w = static_cast<size_t>(info.width);
  const size_t most = SIZE_MAX / 64 / static_cast<size_t>(band_rows);
  if (w > most) {
    *error = input + ": a row of " + std::to_string(w) +
             " pixels is more than the " + std::to_string(most) +
             " this build can hold";
  }
  return band_rows;
}

// The rows of a band chosen by the width, `band_rows`, made a multiple of
// the rows the formats store together when that keeps it within
// kMostBandPixels: of both; else of a concurrent decoder's, since a chunk
// two bands share is decoded twice; else of the encoder's (which then
// compresses on the workers); else of the decoder's. Rows told are kept.
int OnChunks(int band_rows, const RowImageInfo &info,
             const ShadeFileOptions &options, const RowDecoder &decoder,
             int encoder_chunk) {
  if (options.band_rows > 0) return band_rows;
  const auto w = static_cast<size_t>(info.width);
  const int decoder_chunk = decoder.chunk_rows();
  const int both =
      std::lcm(std::max(decoder_chunk, 1), std::max(encoder_chunk, 1));
  const int shared = decoder.concurrent() ? decoder_chunk : 1;
  for (const int chunk : {both, shared, encoder_chunk, decoder_chunk}) {
    if (chunk <= 1 || chunk > info.height) continue;
    const int rows = (band_rows + chunk - 1) / chunk * chunk;
    if (static_cast<size_t>(rows) <= kMostBandPixels / w) return rows;
  }
  return band_rows;
}

// Shades every band of `decoder` into `encoder`, as `result` tells.
std::string Shade(ShaderShadeFn shade, RowDecoder *decoder, RowEncoder *encoder,
                  const ShadeFileOptions &options, int band_rows,
                  ShadeFileResult *result) {
  const RowImageInfo &info = decoder->info();
  band_rows =
      OnChunks(band_rows, info, options, *decoder, encoder->chunk_rows());
  const int bands = (info.height + band_rows - 1) / band_rows;
  const unsigned workers = std::max(
      1u, std::min(options.shading.threads, static_cast<unsigned>(bands)));
  result->threads = std::max(result->threads, workers);
  Pipeline pipeline(shade, decoder, encoder, options, band_rows, workers);
  const size_t told = info.warnings.size();
  ShadeFileResult counts;
  std::string error = pipeline.Run(&counts);
  result->non_finite += counts.non_finite;
  result->above_one += counts.above_one;
  result->below_zero += counts.below_zero;
  result->translucent += counts.translucent;
  result->warnings.insert(
      result->warnings.end(),
      info.warnings.begin() + static_cast<std::ptrdiff_t>(told),
      info.warnings.end());
  return error;
}

// What of the shaded image and its input an output in `format` loses, into
// `done`. By what the module made, counted as it was shaded, not by the
// formats alone: a float input is mostly within 0..1 and a module's alpha
// mostly 1, and a warning every run would soon be read as none.
void FindLosses(ImageFormat format, const EncodeOptions &encode,
                ShadeFileResult *done) {
  const OutputKeeps keeps = KeepsOf(format, encode);
  std::vector<std::string> &lost = done->values_lost;
  if (done->translucent != 0 && !keeps.alpha) lost.emplace_back("alpha");
  if (done->above_one != 0 && !keeps.above_one) {
    lost.emplace_back("values above 1");
  }
  if (done->below_zero != 0 && !keeps.below_zero) {
    lost.emplace_back("values below 0");
  }
  const RowImageInfo &in = *encode.input;
  if (!in.icc_profile.empty() && !keeps.icc) {
    lost.emplace_back("an ICC profile");
  }
  if (!in.exif.empty() && !keeps.exif) lost.emplace_back("Exif");
  done->file_lost = NotKept(in, format, encode.grey);
}

}  // namespace

ShadeFileResult ShadeFile(ShaderShadeFn shade, const std::string &input,
                          const std::string &output,
                          const ShadeFileOptions &options) {
  ShadeFileResult result;
  const ImageFormat format = options.format != ImageFormat::kNone
                                 ? options.format
                                 : ImageFormatOfPath(output);
  if (format == ImageFormat::kNone) {
    result.error = output + ": unknown output format";
    return result;
  }
  std::string error;
  const std::unique_ptr<InputFile> file = InputFile::Open(input, &error);
  if (!file) {
    result.error = error;
    return result;
  }
  FileSource source(file.get());
  // Only what a decoder must hold whole is bounded: anything streamed is
  // bounded by the disk and its format. (What a header may make a codec
  // library reserve is bounded by the codec, whatever this says.)
  DecodeLimits limits;
  limits.max_pixels = SIZE_MAX;
  limits.max_whole_pixels = kMaxImagePixels;
  limits.threads = options.shading.threads;
  DecoderResult decoder = OpenImage(&source, input, limits, &error);
  if (!decoder) {
    result.error = error;
    return result;
  }
  const bool exr =
      format == ImageFormat::kExr || format == ImageFormat::kExrHalf;
  // An OpenEXR file of several parts into another: every part, each
  // shaded where it has colour, the others passed through.
  std::vector<RowImageInfo> parts;
  if (exr && decoder->info().desc.format == "openexr" &&
      decoder->info().parts > 1) {
    limits.colourless = true;
    for (int k = 0; k < decoder->info().parts; ++k) {
      limits.part = k;
      const DecoderResult part = OpenImage(&source, input, limits, &error);
      if (!part) {
        result.error = error;
        return result;
      }
      parts.push_back(part->info());
    }
  }
  // Live: a decoder may learn more as it reads (a PNG's text after its
  // pixels), and the encoder writes it at the end. So this decoder stays
  // open to the end, other parts each with their own.
  const RowImageInfo &info = decoder->info();
  if (options.opened) options.opened(info);
  result.width = info.width;
  result.height = info.height;
  result.parts = parts.empty() ? 1 : static_cast<int>(parts.size());
  int band_rows = BandRowsFor(info, options, input, &error);
  if (!error.empty()) {
    result.error = error;
    return result;
  }

  const std::unique_ptr<OutputFile> out = OutputFile::Create(output, &error);
  if (!out) {
    result.error = error;
    return result;
  }
  const size_t w = static_cast<size_t>(info.width);
  const bool goes_back =
      format == ImageFormat::kPfm || exr || format == ImageFormat::kTiff;
  if (!out->seekable() && goes_back &&
      w > kMaxImagePixels / static_cast<size_t>(info.height)) {
    result.error =
        output + ": " +
        TooLarge(w, static_cast<size_t>(info.height), kMaxImagePixels) +
        " to hold whole for a FIFO or device (the format goes "
        "back in the file)";
    return result;
  }
  FileSink sink(out.get());
  EncodeOptions encode;
  encode.threads = options.shading.threads;
  encode.quality = options.quality;
  encode.input = &info;
  // A grey input through a grey filter is taken to stay grey: a module
  // that colours it anyway loses its colour in a grey output.
  const float *filter = options.shading.filter;
  encode.grey = info.grey && filter[0] == filter[1] && filter[1] == filter[2];
  encode.compression = options.compression;
  encode.has_data_type =
      options.has_data_type || format == ImageFormat::kExrHalf;
  encode.data_type =
      options.has_data_type ? options.data_type : SampleType::kHalf;
  if (parts.empty()) {
    const std::unique_ptr<RowEncoder> encoder =
        MakeEncoder(format, info.width, info.height, 4, &sink, output, encode);
    error =
        Shade(shade, decoder.get(), encoder.get(), options, band_rows, &result);
    if (error.empty()) error = encoder->Finish();
  } else {
    const std::unique_ptr<PartsEncoder> encoder =
        ExrPartsEncoder(parts, &sink, output, encode, &error);
    DecoderResult other;
    for (size_t k = 0; encoder && error.empty() && k < parts.size(); ++k) {
      RowDecoder *part = decoder.get();
      if (k > 0) {
        limits.part = static_cast<int>(k);
        other = OpenImage(&source, input, limits, &error);
        if (!other) break;
        part = other.get();
        band_rows = BandRowsFor(part->info(), options, input, &error);
        if (!error.empty()) break;
      }
      error = Shade(shade, part, encoder->Part(k), options, band_rows, &result);
      result.pixels += static_cast<size_t>(part->info().width) *
                       static_cast<size_t>(part->info().height);
    }
    if (encoder && error.empty()) error = encoder->Finish();
  }
  if (result.pixels == 0) result.pixels = w * static_cast<size_t>(info.height);
  if (error.empty()) error = out->Commit();
  result.error = error;
  if (error.empty()) FindLosses(format, encode, &result);
  return result;
}

}  // namespace mirel::host
