#pragma once
// A live PostgreSQL server on a private copy of a fixture cluster, for tests whose oracle is
// the server itself (values loaded back as literals, type names replayed as DDL). The copy
// lives in a temporary folder; the server listens only on a Unix socket in that folder, runs
// as the harness's unprivileged user when the tests run as root, and is stopped (immediately)
// when the object goes away. The fixture itself is never touched.

#include <string>
#include <string_view>

#include "support/test_support.h"

namespace zediz::testing {

class Pg16Server {
public:
    explicit Pg16Server(std::string_view cluster);
    ~Pg16Server();
    Pg16Server(const Pg16Server&) = delete;
    Pg16Server& operator=(const Pg16Server&) = delete;

    bool running() const { return running_; }
    const std::string& start_error() const { return error_; }

    // Runs sql (any number of statements) in database with psql: unaligned, tuples only,
    // tab-separated fields, stopping at the first error (exit code non-zero).
    CommandResult query(std::string_view database, const std::string& sql) const;

private:
    TempDir dir_;
    std::string bin_;
    std::string as_user_;  // "runuser -u varnholt_pg -- " as root, else empty
    bool running_ = false;
    std::string error_;
};

}  // namespace zediz::testing
