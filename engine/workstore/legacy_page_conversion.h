#pragma once

#include <sqlite3.h>

namespace zediz::internal {

// Converts a cat_filenode_page of the legacy layout (relfilenode, img_path, offset, score) into
// the current layout inside the caller's transaction: every row becomes a 'physical' row whose
// locator and block are known only when its path and offset name a main-fork page of the same
// relation file. Records filenode_index_state "incomplete_legacy_index", reindex "1" and the
// number of rows in filenode_legacy_rows. False at the first failure (the caller rolls back).
bool convert_legacy_page_table(sqlite3* db);

}  // namespace zediz::internal
