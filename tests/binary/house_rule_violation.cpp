// Built by check_house_rule.sh, and must not build: the platform room is
// below the loader, so the loader's headers are not on its include path.
#include "platform_process.h"
#include "module_loader.h"

int mirel_house_rule_violation() { return 0; }
