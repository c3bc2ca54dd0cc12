/* Compiled by the header matrix (tests/unit/CMakeLists.txt) as C99, C11 and
 * C++11 to C++20, warnings fatal: the public header must serve a C host and
 * a C++ one. Assigning each entry to its pointer type makes a missing or
 * wrong calling convention on a declaration a compile error (the 32-bit x86
 * builds compile this file with stdcall as the default). */
#include "host_records.h"

/* Each entry of the list to its own pointer type. */
#define MIREL_CHECK_ENTRY(name, ret, params) \
  name##Fn mirel_check_##name = &name;
MIREL_SHADER_ENTRIES(MIREL_CHECK_ENTRY)
#undef MIREL_CHECK_ENTRY

/* The shorter type names, and the older macro spellings, still fit. */
ShaderInformationFn mirel_check_information = &VelkShaderInformation;
ShaderNotifyFn mirel_check_initialize = &VelkShaderInitialize;
ShaderNotifyFn mirel_check_host_info = &VelkShaderHostInfo;
ShaderNotifyFn mirel_check_finish = &VelkShaderFinish;
ShaderShadeFn mirel_check_shade = &VelkShaderShade;
#ifdef __cplusplus
extern "C" {
#endif
SHADER_EXPORT int32_t SHADER_CALL VelkShaderFinish(void);
#ifdef __cplusplus
}
#endif

int mirel_header_check(const ShaderInfo *info);
int mirel_header_check(const ShaderInfo *info) {
  return MIREL_HAS_CAPABILITY_BIT0(info->flags) +
         SHADER_HAS_CAPABILITY_BIT0(info->flags);
}

/* The build passes the project's version; the header must carry the same. */
#if defined(MIREL_EXPECTED_VERSION_MAJOR)
#if MIREL_VERSION_MAJOR != MIREL_EXPECTED_VERSION_MAJOR || \
    MIREL_VERSION_MINOR != MIREL_EXPECTED_VERSION_MINOR || \
    MIREL_VERSION_PATCH != MIREL_EXPECTED_VERSION_PATCH
#error "host_records.h carries another version than the CMake project"
#endif
#endif
