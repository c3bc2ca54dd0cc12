// Built by check_house_rule.sh, and must not build: the platform room is
// below the loader, so the loader's headers are not on its include path.
#include "module_loader.h"
#include "platform_process.h"

int mirel_house_rule_violation() { return 0; }
