/* Compiled as strict C99: the public header must serve a C host. Assigning
 * each entry to its pointer type makes a missing or wrong calling
 * convention on a declaration a compile error (the 32-bit x86 builds
 * compile this file with stdcall as the default). */
#include "host_records.h"

static const ShaderInformationFn information = &VelkShaderInformation;
static const ShaderNotifyFn initialize = &VelkShaderInitialize;
static const ShaderNotifyFn host_info = &VelkShaderHostInfo;
static const ShaderNotifyFn finish = &VelkShaderFinish;
static const ShaderShadeFn shade = &VelkShaderShade;

int mirel_header_check(void);
int mirel_header_check(void) {
  ShaderInfo info = {{0}, 0};
  return (information != 0) + (initialize != 0) + (host_info != 0) +
         (finish != 0) + (shade != 0) +
         SHADER_HAS_CAPABILITY_BIT0(info.flags);
}
