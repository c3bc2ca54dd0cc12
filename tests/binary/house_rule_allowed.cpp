// Built by check_house_rule.sh: a file of the platform room may include the
// platform's own headers.
#include "platform_process.h"

int mirel_house_rule_allowed() { return 0; }
