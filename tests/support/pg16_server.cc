/*
 * Starts a throwaway server in steps that depend on each other: copy the data folder, fix its
 * ownership, append settings, then launch it with pg_ctl. A failed step leaves running_ false and
 * its reason in error_ instead of throwing, so a caller checks running() before it sends a query.
 * Queries reach the server through psql and the socket in dir_.
 */
#include "support/pg16_server.h"

#include <atomic>
#include <fstream>
#include <unistd.h>

#include "support/pg16_fixtures.h"

namespace zediz::testing {

namespace {
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

Pg16Server::Pg16Server(std::string_view cluster) {
    // Only the exact value "15" selects the system binaries; a missing key reads as an empty
    // string and takes the install script's path.
    const std::string meta_server = pg16_meta(cluster)["server"];
    if (meta_server == "15") {
        bin_ = "/usr/lib/postgresql/15/bin";
    } else {
        bin_ = trim(run_command(shell_quote((source_root() / "tools/pg16/install.sh").string()) +
                                " --print")
                        .output);
    }
    const std::string root = dir_.path().string();
    const std::string data = root + "/data";
    // A leftover postmaster.pid could make the copy look like a running server, and PostgreSQL
    // refuses a data folder that other users can access.
    std::string setup = "cp -r " + shell_quote(pg16_data(cluster).string()) + " " +
                        shell_quote(data) + " && rm -f " + shell_quote(data + "/postmaster.pid") +
                        " && chmod 700 " + shell_quote(data);
    // PostgreSQL won't run as root. The whole temporary folder changes owner, not just data,
    // because the socket and the log are created beside it.
    if (geteuid() == 0) {
        as_user_ = "runuser -u varnholt_pg -- ";
        setup += " && chown -R varnholt_pg " + shell_quote(root);
    }
    if (run_command(setup).exit_code != 0) {
        error_ = "cannot copy the cluster";
        return;
    }
    // For a repeated setting PostgreSQL takes the last line, so appending overrides the fixture's
    // own values. With TCP off, the port only names the socket file, and servers in different
    // folders can share 5432.
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = ''\nunix_socket_directories = '" << root
         << "'\nunix_socket_permissions = 0700\nport = 5432\nautovacuum = off\nfsync = off\n"
            "max_connections = 10\nshared_buffers = 16MB\nlc_messages = 'C'\n";
    // Closing flushes the settings to disk before pg_ctl reads them.
    conf.close();
    const CommandResult start = run_command(as_user_ + shell_quote(bin_ + "/pg_ctl") + " -D " +
                                            shell_quote(data) + " -l " +
                                            shell_quote(root + "/server.log") +
                                            " -w -t 60 start >/dev/null 2>&1");
    running_ = start.exit_code == 0;
    if (!running_) {
        error_ = "server did not start: " + read_file(dir_.path() / "server.log");
    }
}

Pg16Server::~Pg16Server() {
    // The body runs before dir_ is destroyed, so the server stops while its folder still exists.
    if (running_) {
        run_command(as_user_ + shell_quote(bin_ + "/pg_ctl") + " -D " +
                    shell_quote(dir_.path().string() + "/data") +
                    " -m immediate -w stop >/dev/null 2>&1");
    }
}

CommandResult Pg16Server::query(std::string_view database, const std::string& sql) const {
    // The counter is shared by all objects and atomic, so concurrent queries get different files;
    // passing SQL by file also spares it shell quoting.
    static std::atomic<int> counter{0};
    const auto file = dir_ / ("query_" + std::to_string(counter++) + ".sql");
    write_file(file, sql);
    // The fixed time zone and float digits keep the output text independent of the environment,
    // and -X skips the user's psqlrc. Errors are merged into the output.
    return run_command("PGOPTIONS='-c TimeZone=UTC -c extra_float_digits=1' psql -X -q -At -F '\t' "
                       "-v ON_ERROR_STOP=1 -h " + shell_quote(dir_.path().string()) +
                       " -p 5432 -U postgres -d " + shell_quote(std::string(database)) + " -f " +
                       shell_quote(file.string()) + " 2>&1");
}

}  // namespace zediz::testing
