#pragma once
// The export's small name checks. The segment-name check is defined beside the work store
// (workstore/name_checks.h) so that the data-directory inventory, which lies below the
// export, uses the same function.

#include "workstore/name_checks.h"
