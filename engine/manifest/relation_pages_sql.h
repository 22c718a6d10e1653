#pragma once
// SQL shared by the proven-page readers: the page columns in FilenodePageRecord order and
// the join that keeps only proven page rows. Internal to the relation-page sources.

#include <sqlite3.h>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

// Columns 0..20 of a page row (alias p), then the manifest's proof kind at 21.
inline constexpr const char* kPageColumns =
    "p.id,p.identity_kind,p.authority_kind,p.source_identity,p.source_generation,"
    "p.materialization_generation,p.relation_manifest_id,p.latest_record_end_lsn,"
    "p.content_state,p.locator_known,p.system_identifier,p.timeline,p.tablespace_oid,"
    "p.database_oid,p.relation_number,p.fork,p.block_known,p.absolute_block_number,p.img_path,"
    "p.materialized_offset,p.score";

// FROM clause and conditions of a proven page row: its generation is active, complete and
// enumerated; its manifest row names the same lineage and locator and is materialized.
inline constexpr const char* kProvenPageFrom =
    " FROM cat_filenode_page p JOIN relation_manifest_generation g ON "
    "g.source_identity=p.source_identity AND g.generation=p.source_generation JOIN "
    "relation_file_manifest m ON m.id=p.relation_manifest_id WHERE g.active=1 AND "
    "g.state='complete' AND g.enumeration_complete=1 AND m.source_identity=p.source_identity "
    "AND m.source_generation=p.source_generation AND "
    "m.materialization_generation=p.materialization_generation AND "
    "m.tablespace_oid=p.tablespace_oid AND m.database_oid=p.database_oid AND "
    "m.relation_number=p.relation_number AND m.fork=p.fork AND ((m.proof_kind='direct_file' "
    "AND m.materialization_status='materialized_complete') OR "
    "(m.proof_kind='image_filesystem' AND m.materialization_status IN "
    "('source_complete','materialized_complete')))";

// A page row read with kPageColumns; `proof_kind_column` < 0 leaves proof_kind empty.
FilenodePageRecord read_page_record(sqlite3_stmt* statement, int proof_kind_column);

// Proven mode: at least one generation is active and complete. A statement that cannot be
// prepared counts as legacy mode.
bool relation_pages_proven_mode(sqlite3* db);

}  // namespace zediz::internal
