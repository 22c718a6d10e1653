/*
 * Keeps prepared SQLite statements in one process-wide map and lends them out. The constructor of
 * KeptStatement takes an entry or prepares a private statement, and the destructor hands it back
 * or finalizes it. A store's cache drop runs drop_store, which finalizes idle statements at once
 * and only marks lent ones, so the borrower finalizes those on return. One mutex guards the map;
 * the borrowed statement itself runs outside it.
 */
#include "manifest/kept_statements.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <utility>

#include "workstore/store_cache_drops.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
    bool dropped = false;  // the store dropped it while lent: finalized when given back
};

struct Keep {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::string>, Kept> statements;
};

Keep& keep() {
    static Keep* const instance = new Keep;  // never destroyed: stores may close at exit
    return *instance;
}

void drop_store(std::uint64_t token) {
    Keep& k = keep();
    std::lock_guard<std::mutex> lock(k.mutex);
    // The empty string sorts before any SQL text, so this lands on the store's first entry, and
    // the loop stops at the next token.
    for (auto it = k.statements.lower_bound({token, std::string()});
         it != k.statements.end() && it->first.first == token;) {
        if (it->second.lent) {
            it->second.dropped = true;
            ++it;
            continue;
        }
        sqlite3_finalize(it->second.statement);
        it = k.statements.erase(it);
    }
}

}  // namespace

KeptStatement::KeptStatement(WorkStore& store, const char* sql) : token_(store.token()), sql_(sql) {
    sqlite3* db = store.connection();
    if (db == nullptr) return;
    // The static initializer registers the listener once per process, before the first statement
    // is kept.
    static const bool listening = [] {
        listen_for_store_cache_drops(&drop_store);
        return true;
    }();
    (void)listening;
    Keep& k = keep();
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        Kept& entry = k.statements[{token_, sql_}];
        if (entry.statement != nullptr && !entry.lent && !entry.dropped) {
            entry.lent = true;
            statement_ = entry.statement;
            kept_ = true;
            return;
        }
        // A null statement means operator[] has just added the entry. It is prepared under the
        // lock, and erased again on failure so that no empty entry stays.
        if (entry.statement == nullptr && !entry.lent) {
            if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &entry.statement,
                                   nullptr) != SQLITE_OK) {
                sqlite3_finalize(entry.statement);
                k.statements.erase({token_, sql_});
                return;
            }
            entry.lent = true;
            statement_ = entry.statement;
            kept_ = true;
            return;
        }
    }
    // Lent to someone else: one of our own for this use.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

KeptStatement::~KeptStatement() {
    if (statement_ == nullptr) return;
    if (!kept_) {
        sqlite3_finalize(statement_);
        return;
    }
    // Reset while still marked lent, so nobody else can borrow the statement halfway through.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    Keep& k = keep();
    std::lock_guard<std::mutex> lock(k.mutex);
    const auto found = k.statements.find({token_, sql_});
    if (found == k.statements.end()) return;
    if (found->second.dropped) {
        sqlite3_finalize(found->second.statement);
        k.statements.erase(found);
        return;
    }
    found->second.lent = false;
}

}  // namespace zediz::internal
