// Shades an image file into another a band of rows at a time: one thread
// decodes, `threads` workers shade and encode what can be encoded apart,
// and one thread writes, with a bounded number of bands between them. So
// memory holds a few bands, not the image, wherever the formats allow; and
// the output appears, under a temporary name, as it is made.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host_records.h"
#include "image_codecs.h"
#include "image_io.h"
#include "image_shader.h"

namespace mirel::host {

// Rows through each stage so far, of an image `width` x `rows`.
struct StreamProgress {
  int width = 0;
  int rows = 0;
  int read = 0;
  int shaded = 0;
  int written = 0;
};

struct ShadeFileOptions {
  ShadeImageOptions shading;
  ImageFormat format = ImageFormat::kNone;  // kNone: by the output's name
  int band_rows = 0;                        // 0: chosen by the width
  int quality = kDefaultJpegQuality;        // a JPEG output's
  // What the output keeps of the input unless told: "" and false keep.
  std::string compression;
  bool has_data_type = false;
  SampleType data_type = SampleType::kFloat;
  // Called from the calling thread as bands move on; last with every row
  // written.
  std::function<void(const StreamProgress &)> progress;
  // Called once the input is open, before anything is shaded.
  std::function<void(const RowImageInfo &)> opened;
};

struct ShadeFileResult {
  std::string error;  // empty when the output is in place
  int width = 0;
  int height = 0;
  int parts = 1;          // of a multi-part OpenEXR file, all shaded
  size_t pixels = 0;      // of every part
  unsigned threads = 0;   // workers that shaded
  size_t non_finite = 0;  // pixels with a NaN or infinite colour or alpha
  // Pixels with a colour value above 1, and below 0 (either may be
  // infinite; NaN is neither); pixels whose alpha is not 1 (NaN too).
  size_t above_one = 0, below_zero = 0, translucent = 0;
  // What the decoder found to warn of while reading rows, after `opened`.
  std::vector<std::string> warnings;
  // What the output cannot hold of the input's description, as NotKept
  // says once every row is read (a PNG's text may follow its pixels).
  std::vector<std::string> not_kept;
};

// Nothing is left at `output` on failure: not the file, not a temporary.
ShadeFileResult ShadeFile(ShaderShadeFn shade, const std::string &input,
                          const std::string &output,
                          const ShadeFileOptions &options);

// The rows a band has for an image `width` pixels wide.
int BandRows(int width, int height);

}  // namespace mirel::host
