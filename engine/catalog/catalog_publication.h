#pragma once
// The atomic publication of a rebuilt catalog: one BEGIN IMMEDIATE transaction on the work
// store's connection replaces cat_database, cat_namespace, cat_class, cat_attribute,
// cat_relation_internal, table_recovery_availability, the page identity index, the readiness
// keys and the coverage report, or changes none of them.
//
// SQLite can end a transaction by itself (a full disk, an I/O error, no memory, an interrupt
// of a write); the statements after it would then run in autocommit and leave old and new
// catalog mixed. So the publication checks after every statement that its transaction is
// still open and stops at once when it is not, and while it runs a commit hook refuses every
// commit but its own, so that no statement of a helper (binding pages, marks) can commit in
// autocommit either. Every writer that answers false ends the publication too.
//
// Fault points (test builds): "catalog_publication.write" before every write of the
// publication (a writer then answers false), "catalog_publication.commit" before its COMMIT.
//
// Runs on the rebuilding worker's thread; the transaction belongs to the store's connection
// for the length of the call.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_coverage_report.h"
#include "catalog/catalog_databases.h"
#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_table_selection.h"
#include "workstore/relation_internal_row.h"

struct sqlite3;

namespace zediz::internal {

class WorkStore;

inline constexpr const char* kPublicationWritePoint = "catalog_publication.write";
inline constexpr const char* kPublicationCommitPoint = "catalog_publication.commit";

// The open transaction of one publication. begin() runs "BEGIN IMMEDIATE;" and installs the
// commit guard; commit() runs "COMMIT;" once; the destructor rolls back a transaction that is
// still open and removes the guard. Not copyable; one per connection at a time.
class PublicationTransaction {
  public:
    explicit PublicationTransaction(sqlite3* db) : db_(db) {}
    ~PublicationTransaction();
    PublicationTransaction(const PublicationTransaction&) = delete;
    PublicationTransaction& operator=(const PublicationTransaction&) = delete;

    bool begin();
    // True while the transaction begun here is still open on the connection.
    bool alive() const;
    bool commit();

  private:
    static int guard_commit(void* self);
    sqlite3* db_ = nullptr;
    bool open_ = false;
    bool committing_ = false;
};

// What a publication writes, all decided before it starts.
struct CatalogPublication {
    TableCheckContext context;  // store, databases, page facts, road
    const CatalogClassIndex* class_index = nullptr;
    const CatalogAttributeRowList* merged_attributes = nullptr;  // merged, key order
    const CatalogNamespaceIndex* namespaces = nullptr;
    std::vector<CatalogDatabaseValues> databases;  // the database set, ascending
    const SelectedTableMap* tables = nullptr;      // descriptors checked
    std::vector<RelationInternalRow> internals;
    CatalogCoverageReport coverage;  // what the rebuild could not read, and why
};

using CatalogProgress = std::function<void(double, const std::string&)>;

// Publishes in one transaction (progress may be empty). True when committed. False with
// `failure` set: nothing of the previous catalog changed.
bool publish_catalog(const CatalogPublication& publication, const CatalogProgress& progress,
                     std::string& failure);

}  // namespace zediz::internal
