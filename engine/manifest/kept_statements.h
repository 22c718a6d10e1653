#pragma once
// Prepared statements kept per work store for the rows an ingest writes once per file and
// once per page: preparing such an insert (the schema's triggers are compiled into it) costs
// more than running it, tens of thousands of times for a large catalog.
//
// A statement is kept per (store token, SQL text) and lent to one user at a time; a user who
// finds it lent prepares one of its own for the moment. Every kept statement of a store is
// finalized when the store announces a cache drop (workstore/store_cache_drops.h), which it
// does before its connection closes. Thread-safe.

#include <cstdint>
#include <string>

struct sqlite3_stmt;

namespace zediz::internal {

class WorkStore;

class KeptStatement {
  public:
    // Borrows the kept statement of `sql` for `store`, preparing it on first use. Not valid
    // when the store is closed or SQLite refuses the text.
    KeptStatement(WorkStore& store, const char* sql);
    // Resets the statement, clears its bindings and gives it back.
    ~KeptStatement();
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    sqlite3_stmt* get() const { return statement_; }
    bool valid() const { return statement_ != nullptr; }

  private:
    sqlite3_stmt* statement_ = nullptr;
    std::uint64_t token_ = 0;
    std::string sql_;
    bool kept_ = false;  // false: prepared for this use only, finalized at the end
};

}  // namespace zediz::internal
