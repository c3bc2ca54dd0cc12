/* Compiled as strict C99 (and, by the lint, as C11 and C++): the public
 * header must serve a C host. Assigning each entry to its pointer type makes
 * a missing or wrong calling convention on a declaration a compile error
 * (the 32-bit x86 builds compile this file with stdcall as the default). */
#include "host_records.h"

ShaderInformationFn mirel_check_information = &VelkShaderInformation;
ShaderNotifyFn mirel_check_initialize = &VelkShaderInitialize;
ShaderNotifyFn mirel_check_host_info = &VelkShaderHostInfo;
ShaderNotifyFn mirel_check_finish = &VelkShaderFinish;
ShaderShadeFn mirel_check_shade = &VelkShaderShade;

int mirel_header_check(const ShaderInfo *info);
int mirel_header_check(const ShaderInfo *info) {
  return SHADER_HAS_CAPABILITY_BIT0(info->flags);
}
