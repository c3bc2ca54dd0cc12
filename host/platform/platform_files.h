// Whole-file reads with a size bound, and writes that never leave a broken
// file: data goes to a temporary file beside the target, which is renamed
// over it only once completely written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirel::host {

// Reads the whole file, refusing one larger than `limit` bytes before
// reading. Returns an error message naming the file, empty on success.
std::string ReadWholeFile(const std::string &path, size_t limit,
                          std::vector<unsigned char> *out);

// Writes `data` to `path` atomically (temporary file, then rename). On any
// failure the target is left as it was. Returns an error message, empty on
// success.
std::string WriteFileAtomically(const std::string &path,
                                const std::vector<unsigned char> &data);

}  // namespace mirel::host
