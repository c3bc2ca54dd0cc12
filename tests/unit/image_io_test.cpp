// Image reading on the fuzzers' seed corpus: the sample images decode to
// their sizes, and every crafted file that once made the codec read or write
// out of bounds, read memory it never set, or allocate gigabytes is either
// refused with a message naming it or decoded to a whole image. The
// sanitizer builds run this too, which is where a regression would show.
#include "image_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus =
    fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "image";

TEST(ImageIo, SampleImagesDecodeToTheirSizes) {
  const struct {
    const char *file;
    int width, height;
  } cases[] = {{"tiny.png", 4, 3}, {"tiny16.png", 2, 2}, {"tiny.jpg", 4, 3},
               {"tiny.hdr", 4, 3}, {"tiny.pfm", 3, 2},   {"grey.pfm", 2, 2}};
  for (const auto &c : cases) {
    const host::ImageResult r = host::ReadImage((kCorpus / c.file).u8string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(c.width, r.image.width) << c.file;
    EXPECT_EQ(c.height, r.image.height) << c.file;
    EXPECT_EQ(static_cast<size_t>(c.width * c.height * 3),
              r.image.pixels.size());
  }
}

TEST(ImageIo, CraftedFilesAreRefusedByNameOrDecodedWhole) {
  // These use Huffman tables they never define: read as empty tables, they
  // still make a picture. Every other crafted file is corrupt past reading.
  const std::set<std::string> decoded_whole = {
      "regression-jpeg-undefined-table-3.jpg",
      "regression-jpeg-undefined-table-4.jpg"};
  int seen = 0;
  for (const auto &entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().u8string();
    if (name.rfind("regression-", 0) != 0) continue;
    ++seen;
    const std::string path = entry.path().u8string();
    const host::ImageResult r = host::ReadImage(path);
    EXPECT_EQ(decoded_whole.count(name) == 1, r.ok) << r.error;
    if (r.ok) {
      EXPECT_GT(r.image.width, 0) << name;
      EXPECT_GT(r.image.height, 0) << name;
      EXPECT_EQ(static_cast<size_t>(r.image.width) * r.image.height * 3,
                r.image.pixels.size())
          << name;
    } else {
      EXPECT_EQ(0u, r.error.find(path)) << r.error;
    }
  }
  EXPECT_GT(seen, 0) << "no regression inputs under " << kCorpus;
}

}  // namespace
}  // namespace mirel::test
