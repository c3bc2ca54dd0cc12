/* Linked into a FREESTANDING module built by an MSVC-like compiler (see
 * MirelModule.cmake). Such a compiler makes every object that uses floating
 * point refer to _fltused, so that the C runtime's floating-point support is
 * linked in. A free-standing module has no runtime: this definition
 * satisfies the reference, read-only, and brings nothing in. It builds as
 * C++ too, for a project that enables no C. */
#ifdef __cplusplus
extern "C" {
#endif
extern const int _fltused;
const int _fltused = 0;
#ifdef __cplusplus
}
#endif
