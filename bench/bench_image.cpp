// Writes a test image of scripts/bench-shade.sh:
//   bench_image WIDTH HEIGHT OUTPUT.pfm
//   bench_image WIDTH HEIGHT OUTPUT.exr
// The PFM is RGB float. The OpenEXR is a render's seven channels, ZIP: R,
// G, B and A half, Z float, N.x and N.y half, of the same picture (A, Z
// and N smooth with a ripple of their own), for the peak memory of a file
// whose channels mostly pass through.
// A smooth gradient (values 0 to about 2, so HDR and EXR keep values above
// 1) with a noise-like ripple, so that the compressed formats made from it
// compress about as a photograph does, not to nothing. Every value is a
// whole number of 1/4096ths, computed in integers: the file is the same,
// byte for byte, on every build and every run (the OpenEXR as the
// library's zlib makes it). Rows are held a few at a time, so an 8192 x
// 8192 image costs no more memory than a small one.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kMaxSide = 1L << 16;
constexpr float kStep = 1.0f / 4096.0f;

// A well-mixed 32-bit hash of the pixel position (the finaliser of
// MurmurHash3), the source of the ripple.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t channel) {
  uint32_t h = x * 0x9e3779b1u ^ y * 0x85ebca77u ^ channel * 0xc2b2ae3du;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// In 1/4096ths: a gradient across (red, 0 to 2), up (green, 0 to 1) and
// along the diagonal (blue, 1/4 to 3/4), plus a ripple of under 1/32. Only
// red goes above 1, so the PNG made from it, clamped there, keeps detail in
// most of the picture. The ripple is coarse (blocks of 4 x 4 pixels share
// part of it), as texture is, rather than independent per pixel, which no
// codec could compress.
uint32_t Value(uint32_t x, uint32_t y, uint32_t channel, uint32_t w,
               uint32_t h) {
  uint32_t base = 0;
  switch (channel) {
    case 0: base = 8192u * x / w; break;
    case 1: base = 4096u * y / h; break;
    default: base = 2048u * (x + y) / (w + h) + 1024u; break;
  }
  const uint32_t coarse = Hash(x / 4, y / 4, channel) & 63u;
  const uint32_t fine = Hash(x, y, channel) & 63u;
  return base + 64u + coarse - fine / 2;  // at least 64 - 31: never negative
}

void PutFloat(float f, unsigned char *out) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

bool ParseSide(const char *text, uint32_t *side) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxSide) {
    return false;
  }
  *side = static_cast<uint32_t>(v);
  return true;
}

bool Write(const std::string &path, uint32_t w, uint32_t h) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "PF\n%u %u\n-1.0\n", w, h) > 0;
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3 * 4);
  // A PFM's rows run bottom to top; the image is defined that way up.
  for (uint32_t y = 0; ok && y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        const float v = static_cast<float>(Value(x, y, c, w, h)) * kStep;
        PutFloat(v, &row[(static_cast<size_t>(x) * 3 + c) * 4]);
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

// Rows written to the library at once: a few of its 16-row chunks for each
// of its threads.
constexpr uint32_t kExrRows = 256;

bool WriteExr(const std::string &path, uint32_t w, uint32_t h) {
  const int threads =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Imf::setGlobalThreadCount(threads);
  Imf::Header header(static_cast<int>(w), static_cast<int>(h));
  header.compression() = Imf::ZIP_COMPRESSION;
  const char *const halves[] = {"R", "G", "B", "A", "N.x", "N.y"};
  for (const char *name : halves) {
    header.channels().insert(name, Imf::Channel(Imf::HALF));
  }
  header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
  try {
    Imf::OutputFile file(path.c_str(), header, threads);
    const size_t n = size_t{w} * kExrRows;
    std::vector<std::vector<half>> planes(6, std::vector<half>(n));
    std::vector<float> depth(n);
    for (uint32_t y0 = 0; y0 < h; y0 += kExrRows) {
      const uint32_t rows = std::min(kExrRows, h - y0);
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t y = y0 + r;
        for (uint32_t x = 0; x < w; ++x) {
          const size_t i = size_t{r} * w + x;
          for (uint32_t c = 0; c < 6; ++c) {
            // A from 1/2 to 1 across; N.x and N.y as the red and green
            // gradients, less a half.
            const uint32_t v = Value(x, y, c % 3, w, h);
            const float f = c < 3    ? static_cast<float>(v) * kStep
                            : c == 3 ? 0.5f + static_cast<float>(v) * kStep / 4
                                     : static_cast<float>(v) * kStep / 2 - 0.5f;
            planes[c][i] = half(f);
          }
          depth[i] =
              1.0f + static_cast<float>(Value(x, y, 2, w, h)) * 8 * kStep;
        }
      }
      Imf::FrameBuffer frame;
      const Imath::V2i origin(0, static_cast<int>(y0));
      const auto width = static_cast<int64_t>(w);
      const auto height = static_cast<int64_t>(rows);
      for (uint32_t c = 0; c < 6; ++c) {
        frame.insert(halves[c], Imf::Slice::Make(
                                    Imf::HALF, planes[c].data(), origin, width,
                                    height, sizeof(half), sizeof(half) * w));
      }
      frame.insert(
          "Z", Imf::Slice::Make(Imf::FLOAT, depth.data(), origin, width, height,
                                sizeof(float), sizeof(float) * w));
      file.setFrameBuffer(frame);
      file.writePixels(static_cast<int>(rows));
    }
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "bench_image: %s\n", e.what());
    return false;
  }
  return true;
}

bool EndsWith(const std::string &s, const char *end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t w = 0;
  uint32_t h = 0;
  if (argc != 4 || !ParseSide(argv[1], &w) || !ParseSide(argv[2], &h)) {
    (void)std::fprintf(
        stderr, "usage: bench_image WIDTH HEIGHT OUTPUT.pfm|OUTPUT.exr\n");
    return 2;
  }
  // Written beside the target and renamed, so an interrupted run leaves no
  // short image for the next run to take as made.
  const std::string path = argv[3];
  const std::string partial = path + ".partial";
  const bool exr = EndsWith(path, ".exr");
  if (!(exr ? WriteExr(partial, w, h) : Write(partial, w, h)) ||
      std::rename(partial.c_str(), path.c_str()) != 0) {
    (void)std::fprintf(stderr, "bench_image: cannot write %s: %s\n",
                       path.c_str(), std::strerror(errno));
    (void)std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
