/*
 * Logs one fixed warning without any oid or path, and spares callers the logger check.
 */
#include "workstore/catalog_warning.h"

#include "foundation/current_logger.h"
#include "foundation/logger.h"

namespace zediz::internal {

void warn_catalog_problem() {
    if (Logger* logger = current_logger()) {
        log_warning(logger, "mapped catalog filenode unresolved");
    }
}

}  // namespace zediz::internal
