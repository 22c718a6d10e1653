#pragma once
// The export's small name checks. They are defined beside the work store
// (workstore/name_checks.h, workstore/work_store.h) so that the layers below the export (the
// data-directory inventory, the export journal) use the same functions.

#include "workstore/name_checks.h"
#include "workstore/work_store.h"
