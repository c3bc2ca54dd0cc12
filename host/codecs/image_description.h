// What a file holds besides the pixels the module shades: a description of
// each of its parts, read once by a decoder and handed to the encoder, which
// keeps what its format can hold of it. The channels that are not shaded
// travel with the bands as they are stored, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirel::host {

enum class SampleType : uint8_t { kUint8, kUint16, kUint32, kHalf, kFloat };

size_t SampleBytes(SampleType type);
// "uint8", "uint16", "uint32", "half" or "float".
const char *SampleTypeName(SampleType type);
// The type a name above stands for; false for any other name.
bool SampleTypeNamed(const std::string &name, SampleType *type);

// A rectangle of pixels, both corners inside, as OpenEXR's windows are.
struct Box2i {
  int32_t min_x = 0, min_y = 0, max_x = -1, max_y = -1;

  int64_t width() const { return int64_t{max_x} - min_x + 1; }
  int64_t height() const { return int64_t{max_y} - min_y + 1; }
  bool operator==(const Box2i &o) const {
    return min_x == o.min_x && min_y == o.min_y && max_x == o.max_x &&
           max_y == o.max_y;
  }
  bool operator!=(const Box2i &o) const { return !(*this == o); }
};

struct ChannelDescription {
  std::string name;  // as the file names it: "R", "beauty.R", "N.x"
  SampleType type = SampleType::kFloat;
  // One sample every x_sampling pixels of a row, every y_sampling rows.
  int x_sampling = 1;
  int y_sampling = 1;
  bool perceptually_linear = false;  // OpenEXR's pLinear hint
};

// An attribute as its format stores it: the format's own name of its type,
// and its value in the format's own encoding (OpenEXR's binary one), so an
// attribute of a type no code here knows still goes through unchanged.
struct Attribute {
  std::string name;
  std::string type;
  std::vector<unsigned char> value;
};

enum class LineOrder : uint8_t { kIncreasingY, kDecreasingY, kRandomY };

// One part of a file: an image with its windows, channels and attributes.
struct ImageDescription {
  std::string format;     // "openexr", "png", ...: the file it describes
  std::string part_name;  // a multi-part OpenEXR file's, else ""
  // The pixels stored, inside the picture as a whole.
  Box2i data_window;
  Box2i display_window;
  float pixel_aspect = 1.0f;
  LineOrder line_order = LineOrder::kIncreasingY;
  // As the format names it ("zip", "piz", ...), "" for its default; and its
  // level, -1 for the format's default.
  std::string compression;
  int compression_level = -1;
  // Stored in tiles of this size, 0 x 0 for lines; and besides the full
  // resolution, smaller levels (which are not read).
  int tile_width = 0;
  int tile_height = 0;
  enum class Levels : uint8_t { kOne, kMipmap, kRipmap } levels = Levels::kOne;
  std::vector<ChannelDescription> channels;
  // Every other attribute, custom ones included.
  std::vector<Attribute> attributes;

  // The index in `channels` of the one named `name`, or -1.
  int FindChannel(const std::string &name) const;
};

// Which of a part's channels the module shades: R, G and B (or Y, copied
// to all three), and A, which the module's alpha replaces. Each is an index
// into the desc's channels, -1 where there is none.
struct ShadedChannels {
  int colour[3] = {-1, -1, -1};  // all -1 in a part with no colour
  bool grey = false;             // Y alone: colour[0] == colour[1] == colour[2]
  int alpha = -1;
};

// The channels of `desc` that are shaded, found by name: a part's R, G, B
// (and A), or Y (and A), each by itself or after the part's name
// (`beauty.R` in a part named beauty); false with `error` set when it has
// neither, unless `colourless` allows a part with none, all passed through.
bool FindShadedChannels(const ImageDescription &desc, bool colourless,
                        ShadedChannels *shaded, std::string *error);

// Where each channel passed through lies in a band of rows [y, y + rows):
// channel after channel, each a plane of its own samples, rows after rows.
// Only channels that are not shaded are in it.
struct PassThroughLayout {
  struct Plane {
    int channel = -1;   // index in the desc's channels
    size_t offset = 0;  // bytes from the band's start
    size_t row_bytes = 0;
    int rows = 0;
  };
  std::vector<Plane> planes;
  size_t bytes = 0;
};

// The rows among data-window rows [y, y + rows) (y 0 the window's top) that
// hold samples of `channel`.
int SampleRows(const ChannelDescription &channel, const Box2i &window, int y,
               int rows);
// The samples of `channel` in one row that holds them.
size_t SamplesInRow(const ChannelDescription &channel, const Box2i &window);

// The layout of the channels `desc` passes through (those `shaded` does not
// name) for rows [y, y + rows) of its data window, whose first row is y 0.
PassThroughLayout PassThroughFor(const ImageDescription &desc,
                                 const ShadedChannels &shaded, int y, int rows);

}  // namespace mirel::host
