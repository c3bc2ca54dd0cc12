/*
 * Turns a decoded part's channel list into two things: which channels are shaded, and where the
 * samples of the others lie in a band of rows. FindShadedChannels resolves names to indices first,
 * and PassThroughFor then lays out each channel its result does not name. Row and column counts
 * both go through MultiplesIn, so a subsampled channel takes only the bytes its own samples need.
 */
#include "image_description.h"

#include <cstdint>

namespace mirel::host {
namespace {

const struct {
  SampleType type;
  const char *name;
  size_t bytes;
} kTypes[] = {{SampleType::kUint8, "uint8", 1},
              {SampleType::kUint16, "uint16", 2},
              {SampleType::kUint32, "uint32", 4},
              {SampleType::kHalf, "half", 2},
              {SampleType::kFloat, "float", 4}};

// How many multiples of `step` lie in [from, from + count).
int64_t MultiplesIn(int64_t from, int64_t count, int64_t step) {
  // A sampling of zero or less counts as 1, which keeps the divisions below from dividing by zero.
  if (step < 1) step = 1;
  // Plain integer division rounds toward zero, but windows may start at negative coordinates: -1
  // over 2 must give -1 here, not 0.
  auto floor_div = [](int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  };
  // Multiples up to the last position, less those before the first. From -3, count 5, step 2
  // covers -3 to 1: 0 - (-2) = 2, the positions -2 and 0.
  return floor_div(from + count - 1, step) - floor_div(from - 1, step);
}

}  // namespace

size_t SampleBytes(SampleType type) {
  for (const auto &t : kTypes) {
    if (t.type == type) return t.bytes;
  }
  return 0;
}

const char *SampleTypeName(SampleType type) {
  for (const auto &t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "?";
}

bool SampleTypeNamed(const std::string &name, SampleType *type) {
  for (const auto &t : kTypes) {
    if (name == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

int ImageDescription::FindChannel(const std::string &name) const {
  for (size_t c = 0; c < channels.size(); ++c) {
    if (channels[c].name == name) return static_cast<int>(c);
  }
  return -1;
}

bool FindShadedChannels(const ImageDescription &desc, bool colourless,
                        ShadedChannels *shaded, std::string *error) {
  *shaded = ShadedChannels();
  auto find = [&desc](const char *name) {
    const int c = desc.FindChannel(name);
    // The bare name wins over the prefixed one, and a part without a name gets no second lookup.
    if (c >= 0 || desc.part_name.empty()) return c;
    return desc.FindChannel(desc.part_name + "." + name);
  };
  const int r = find("R"), g = find("G"), b = find("B");
  if (r >= 0 && g >= 0 && b >= 0) {
    shaded->colour[0] = r;
    shaded->colour[1] = g;
    shaded->colour[2] = b;
  } else if (const int y = find("Y"); y >= 0) {
    shaded->colour[0] = shaded->colour[1] = shaded->colour[2] = y;
    shaded->grey = true;
  } else if (colourless) {
    // Returns before alpha is looked up, so in a part with no colour even an A channel is passed
    // through.
    return true;
  } else {
    std::string has;
    for (const ChannelDescription &c : desc.channels) {
      has += (has.empty() ? "" : ", ") + c.name;
    }
    *error = "neither R, G, B nor Y (it has " +
             (has.empty() ? std::string("no channels") : has) + ")";
    return false;
  }
  shaded->alpha = find("A");
  for (const int c : shaded->colour) {
    const ChannelDescription &channel = desc.channels[static_cast<size_t>(c)];
    if (channel.x_sampling != 1 || channel.y_sampling != 1) {
      *error = "channel " + channel.name +
               " is subsampled, which is not supported for a shaded channel";
      return false;
    }
  }
  if (shaded->alpha >= 0) {
    const ChannelDescription &a =
        desc.channels[static_cast<size_t>(shaded->alpha)];
    if (a.x_sampling != 1 || a.y_sampling != 1) {
      *error = "channel A is subsampled, which is not supported for alpha";
      return false;
    }
  }
  return true;
}

int SampleRows(const ChannelDescription &channel, const Box2i &window, int y,
               int rows) {
  return static_cast<int>(
      MultiplesIn(int64_t{window.min_y} + y, rows, channel.y_sampling));
}

size_t SamplesInRow(const ChannelDescription &channel, const Box2i &window) {
  return static_cast<size_t>(
      MultiplesIn(window.min_x, window.width(), channel.x_sampling));
}

PassThroughLayout PassThroughFor(const ImageDescription &desc,
                                 const ShadedChannels &shaded, int y,
                                 int rows) {
  PassThroughLayout layout;
  for (size_t c = 0; c < desc.channels.size(); ++c) {
    const int i = static_cast<int>(c);
    // An absent channel is -1 and matches no index, so nothing is left out on its account.
    if (i == shaded.colour[0] || i == shaded.colour[1] ||
        i == shaded.colour[2] || i == shaded.alpha) {
      continue;
    }
    const ChannelDescription &channel = desc.channels[c];
    PassThroughLayout::Plane plane;
    plane.channel = i;
    // Planes are packed without padding: one row of five half samples takes 10 bytes, and the next
    // plane starts at 10 even if it holds floats.
    plane.offset = layout.bytes;
    plane.row_bytes =
        SamplesInRow(channel, desc.data_window) * SampleBytes(channel.type);
    // May be 0, as for a one-row band at an odd row with y_sampling 2. The plane is still listed,
    // and the next one shares its offset.
    plane.rows = SampleRows(channel, desc.data_window, y, rows);
    layout.bytes += plane.row_bytes * static_cast<size_t>(plane.rows);
    layout.planes.push_back(plane);
  }
  return layout;
}

}  // namespace mirel::host
