// SQL scripts written per second: write_table_sql_dump over 1,000,000 recovered rows of a
// five-column table (int4, text, numeric, timestamptz, text with quotes and backslashes),
// beside its peer in the same run: a PostgreSQL 16 server's COPY of the same rows to
// standard output, written by psql to a file. The peer needs the fixture server
// (tools/pg16/install.sh); as root it runs as the harness's user varnholt_pg. Without a
// server the peer reports an error and the writer is still measured.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"
#include "recovery/sql_dump_writer.h"

namespace {

using zediz::internal::RecoveredCell;
using zediz::internal::RecoveredRow;

// Two benchmarks produce the same logical table and report rows and bytes per second. The writer's
// side builds a descriptor and all rows in memory first, then times only the call that turns them
// into SQL text. The server's side starts a temporary cluster, fills a table with a query that
// repeats the row formulas, and times a psql child process. A change to the row formulas or the
// columns has to be made on both sides, or the two stop measuring the same data.
constexpr int kRows = 1000000;

zediz::internal::TableDescriptor descriptor() {
    zediz::internal::TableDescriptor d;
    d.schema_name = "public";
    d.relation_name = "t";
    d.descriptor_complete = true;
    d.schema_metadata_proven = true;
    const char* names[] = {"id", "name", "amount", "at", "note"};
    const char* types[] = {"int4", "text", "numeric:12:2", "timestamptz", "text"};
    const std::uint32_t oids[] = {23, 25, 1700, 1184, 25};
    // A numeric typmod packs precision and scale as (precision << 16 | scale) + 4, so
    // numeric(12,2) is 786434 + 4 = 786438; -1 means no modifier. The three arrays and names are
    // parallel, so a new column needs an entry in each and a higher loop bound and expected_natts.
    const int typmods[] = {-1, -1, (12 << 16 | 2) + 4, -1, -1};
    for (int k = 0; k < 5; ++k) {
        zediz::internal::ColumnDescriptor c;
        c.name = names[k];
        c.type = types[k];
        c.type_oid = oids[k];
        c.atttypmod = typmods[k];
        c.attnum = k + 1;
        c.metadata_verified = true;
        d.columns.push_back(c);
    }
    d.expected_natts = 5;
    return d;
}

std::vector<RecoveredRow> rows() {
    std::vector<RecoveredRow> out;
    out.reserve(kRows);
    char amount[32];
    char at[40];
    for (int i = 0; i < kRows; ++i) {
        // Integer cents keep the amount exact: i = 2703 gives 100011 % 100000 = 11, printed as
        // 0.11. The largest product, 999999 * 37, still fits in an int.
        const int cents = (i * 37) % 100000;
        std::snprintf(amount, sizeof amount, "%d.%02d", cents / 100, cents % 100);
        // The day runs from 1 to 28, so the date is valid in any month.
        std::snprintf(at, sizeof at, "2024-01-%02d 12:34:56+00", i % 28 + 1);
        out.push_back(RecoveredRow{
            RecoveredCell{"id", std::to_string(i)},
            RecoveredCell{"name", "customer " + std::to_string(i)},
            RecoveredCell{"amount", std::string(amount)}, RecoveredCell{"at", std::string(at)},
            RecoveredCell{"note", i % 10 == 0 ? std::string("it's a \"quote\" \\ back")
                                              : std::string("plain note")}});
    }
    return out;
}

void BM_WriteTableSqlDump(benchmark::State& state) {
    const auto d = descriptor();
    const auto input = rows();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string each time makes every iteration pay for growing the output from empty, with
        // no capacity kept from the one before.
        std::string sql;
        std::string error;
        if (!zediz::internal::write_table_sql_dump(d, input, sql, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        bytes = sql.size();
        benchmark::DoNotOptimize(sql.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Gives the command's exit code, or -1 when the shell did not exit normally, so callers need only
// compare with 0.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text: a single quote closes the quoted part, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A throw-away cluster on a Unix socket in a private folder, stopped when the object goes.
class Server {
  public:
    // Each failed step returns early with running_ still false, which is how the caller learns
    // that there is no server. dir_ is set as soon as the folder exists, so the destructor removes
    // it even after a partial setup.
    Server() {
        char pattern[] = "/tmp/varnholt_sql_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const auto install =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "tools/pg16/install.sh";
        FILE* p = popen((quote(install.string()) + " --print").c_str(), "r");
        char line[4096] = {};
        if (p == nullptr) return;
        // No output from the script leaves an empty line, hence an empty bin_, and the setup ends
        // below.
        if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
        pclose(p);
        bin_ = line;
        while (!bin_.empty() && (bin_.back() == '\n' || bin_.back() == ' ')) bin_.pop_back();
        if (bin_.empty()) return;
        // initdb and the server refuse to run as root, so both run as another user, who must first
        // own the folder that mkdtemp made private to root.
        if (geteuid() == 0) {
            as_user_ = "runuser -u varnholt_pg -- ";
            if (run("chown varnholt_pg " + quote(dir_)) != 0) return;
        }
        const std::string data = dir_ + "/data";
        if (run(as_user_ + quote(bin_ + "/initdb") + " -D " + quote(data) +
                " -U postgres -A trust --locale=C --encoding=UTF8 >/dev/null 2>&1") != 0) {
            return;
        }
        // Appended settings win because the last value of a repeated name counts. With no TCP
        // listener the port only names the socket file inside dir_, so a server already on 5432
        // does not clash.
        std::ofstream conf(data + "/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = ''\nunix_socket_directories = '" << dir_
             << "'\nport = 5432\nautovacuum = off\nfsync = off\nshared_buffers = 128MB\n";
        // Flushes the settings to disk before pg_ctl starts a server that reads them.
        conf.close();
        // With -w, pg_ctl waits up to 60 seconds for the start to complete, so queries can follow
        // at once when running_ is true.
        running_ = run(as_user_ + quote(bin_ + "/pg_ctl") + " -D " + quote(data) + " -l " +
                       quote(dir_ + "/server.log") + " -w -t 60 start >/dev/null 2>&1") == 0;
    }
    ~Server() {
        // The server has to stop before its folder is deleted. Immediate mode skips the shutdown
        // checkpoint, which is no loss for data about to be removed.
        if (running_) {
            run(as_user_ + quote(bin_ + "/pg_ctl") + " -D " + quote(dir_ + "/data") +
                " -m immediate -w stop >/dev/null 2>&1");
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool running() const { return running_; }
    // psql -c sql, standard output to out_path.
    int psql(const std::string& sql, const std::string& out_path) const {
        // ON_ERROR_STOP turns an SQL error into a nonzero exit code, and -X keeps a user's psqlrc
        // from changing the output.
        return run("psql -X -q -v ON_ERROR_STOP=1 -h " + quote(dir_) +
                   " -p 5432 -U postgres -d postgres -c " + quote(sql) + " > " + quote(out_path));
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::string bin_;
    std::string as_user_;
    bool running_ = false;
};

void BM_ServerCopyToFile(benchmark::State& state) {
    Server server;
    if (!server.running()) {
        state.SkipWithError("no PostgreSQL 16 server (tools/pg16/install.sh)");
        return;
    }
    const std::string sink = server.dir() + "/copy.out";
    // The SQL counterpart of rows(): generate_series includes both ends, so 0 to kRows - 1 gives
    // kRows rows. The four backslashes become two in the SQL text and one in the stored value, as
    // in the C++ rows.
    const std::string fill =
        "create table t (id int4, name text, amount numeric(12,2), at timestamptz, note text);"
        "insert into t select i, 'customer ' || i, ((i * 37) % 100000) / 100.0,"
        " ('2024-01-' || lpad((i % 28 + 1)::text, 2, '0') || ' 12:34:56+00')::timestamptz,"
        " case when i % 10 = 0 then E'it''s a \"quote\" \\\\ back' else 'plain note' end"
        " from generate_series(0, " +
        std::to_string(kRows - 1) + ") i;";
    if (server.psql(fill, "/dev/null") != 0) {
        state.SkipWithError("cannot fill the table");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed span covers the shell, psql's start and its connection as well as the COPY.
        // The redirection truncates the file, so its size afterwards is that of one copy.
        if (server.psql("copy t to stdout", sink) != 0) {
            state.SkipWithError("copy failed");
            return;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        bytes = std::filesystem::file_size(sink);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_WriteTableSqlDump)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time makes the reported time the one set in the loop; CPU time of this process would miss
// the work done in psql and the server.
BENCHMARK(BM_ServerCopyToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_MAIN();
