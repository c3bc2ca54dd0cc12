// Writes the test image of scripts/bench-shade.sh as a PFM:
//   bench_image WIDTH HEIGHT OUTPUT.pfm
// A smooth gradient (values 0 to about 2, so HDR and EXR keep values above
// 1) with a noise-like ripple, so that the compressed formats made from it
// compress about as a photograph does, not to nothing. Every value is a
// whole number of 1/4096ths, computed in integers: the file is the same,
// byte for byte, on every build and every run. One row is held at a time,
// so an 8192 x 8192 image costs no more memory than a small one.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

}  // namespace

int main(int argc, char **argv) {
  uint32_t w = 0;
  uint32_t h = 0;
  if (argc != 4 || !ParseSide(argv[1], &w) || !ParseSide(argv[2], &h)) {
    (void)std::fprintf(stderr, "usage: bench_image WIDTH HEIGHT OUTPUT.pfm\n");
    return 2;
  }
  // Written beside the target and renamed, so an interrupted run leaves no
  // short image for the next run to take as made.
  const std::string path = argv[3];
  const std::string partial = path + ".partial";
  if (!Write(partial, w, h) ||
      std::rename(partial.c_str(), path.c_str()) != 0) {
    (void)std::fprintf(stderr, "bench_image: cannot write %s: %s\n",
                       path.c_str(), std::strerror(errno));
    (void)std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
