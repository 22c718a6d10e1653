// Page image locations, streamed.

#include "manifest/page_image_location_stream.h"

#include <sqlite3.h>

#include <string>

#include "manifest/relation_pages_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

bool stream_page_image_locations(WorkStore& store, const PageImageLocationVisitor& visit) {
    sqlite3* db = store.connection();
    if (db == nullptr) return false;
    // In proven mode several page rows may share one place, so DISTINCT hands each path and offset
    // to the visitor once. Otherwise the rows of zediz_page are listed as they are.
    const std::string sql =
        relation_pages_proven_mode(db)
            ? std::string("SELECT DISTINCT p.img_path,p.materialized_offset") + kProvenPageFrom +
                  " ORDER BY p.img_path,p.materialized_offset"
            : std::string("SELECT img_path,offset FROM zediz_page ORDER BY img_path,offset");
    StatementGuard s;
    if (!s.prepare(db, sql)) return false;
    // One object is refilled for each row, so a visitor that needs a location after its call must
    // copy it.
    PageImageLocation location;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        location.img_path = column_text(s.get(), 0);
        location.offset = sqlite3_column_int64(s.get(), 1);
        if (!visit(location)) return false;
    }
    // An empty listing also ends in SQLITE_DONE and is a success.
    return rc == SQLITE_DONE;
}

}  // namespace zediz::internal
