/* The image codecs: Sean Barrett's stb_image and stb_image_write (Debian's
 * libstb-dev), compiled once here. Decoding runs on bytes already read into
 * memory, so no codec touches the file system, and images larger than the
 * host's own bound are refused before any allocation. The stb_image.h
 * included is the build tree's copy, mended where Debian's version fails on
 * corrupt files (see patches/). */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_HDR
#define STBI_MAX_DIMENSIONS 65536
/* Zeroed allocations: on a corrupt JPEG, stb reads Huffman tables that the
 * file never defined, which would otherwise be whatever the heap held. */
#include <stdlib.h>
#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
/* Not STBI_WRITE_NO_STDIO: this stb version then leaves out the HDR writer
 * altogether. Only the *_to_func writers are used. */
#include <stb_image_write.h>
