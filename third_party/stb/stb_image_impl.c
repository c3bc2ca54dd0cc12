/* stb_image and stb_image_write (Debian's libstb-dev) for Radiance HDR
 * alone, compiled once here. Decoding runs on bytes already read into
 * memory, so it touches no file, and images larger than the host's own
 * bound are refused before any allocation. */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_HDR
#define STBI_MAX_DIMENSIONS 65536
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
/* Not STBI_WRITE_NO_STDIO: this stb version then leaves out the HDR writer
 * altogether. Only the *_to_func writers are used. */
#include <stb_image_write.h>
