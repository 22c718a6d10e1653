// The UI's CREATE TABLE name reader over 64 MiB of pg_dump-like SQL (strings, E strings,
// comments, dollar bodies, quoted names) beside the engine's DDL reader on the same text; and
// the expansion of a data folder holding base/ and 100,000 WAL-named files beside
// `ls -f | grep -cE` over the same folder.
#include "recovery/user_ddl.h"
#include "ui/service/ddl_names.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using namespace varnholt::ui;

namespace {

// Built once and kept, so that both readers get the same bytes and neither pays for making them.
const std::string& dumpText() {
    static const std::string text = [] {
        // Each block holds one real CREATE TABLE among look-alikes: the words also occur in an
        // escaped E string and in a comment inside a dollar body, a comment opener sits inside a
        // plain string, and one comment is nested. A reader that loses its place in any of these
        // would find wrong names.
        const std::string block =
            "--\n-- Name: orders_%; Type: TABLE; Schema: public\n--\n\n"
            "CREATE TABLE public.\"Orders %\" (\n    id integer NOT NULL,\n"
            "    note text DEFAULT 'it''s /* not */ a comment'::text,\n"
            "    esc text DEFAULT E'\\'create table x\\''::text,\n"
            "    amount numeric(12,2),\n    created timestamp with time zone\n);\n\n"
            "/* block /* nested */ comment */\n"
            "CREATE FUNCTION public.f_%() RETURNS integer LANGUAGE sql AS $body$ "
            "select 1; -- create table y\n $body$;\n\n";
        std::string out;
        out.reserve(64u << 20);
        // Whole blocks are appended until 64 MiB is reached, so the text never ends in the middle
        // of a statement and may run over by less than one block.
        for (int i = 0; out.size() < (64u << 20); ++i) {
            std::string copy = block;
            const std::string n = std::to_string(i);
            // Puts the block number in place of each of the three % signs, so block 7 has "Orders
            // 7" and f_7. The loop ends because the inserted digits contain no %.
            for (size_t at; (at = copy.find('%')) != std::string::npos;) copy.replace(at, 1, n);
            out += copy;
        }
        return out;
    }();
    return text;
}

void BM_UiCreateTableNames(benchmark::State& state) {
    // The conversion to UTF-16 is done before the loop and is not part of the measured time.
    const QString sql = QString::fromStdString(dumpText());
    for (auto _ : state) {
        const DdlScript script = parseCreateTableNames(sql);
        benchmark::DoNotOptimize(script.names().size());
    }
    // Counts the bytes of the original text, not of the QString, so the rate compares directly
    // with the engine reader's.
    state.SetBytesProcessed(state.iterations() * qint64(dumpText().size()));
}
BENCHMARK(BM_UiCreateTableNames)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineDdlReader(benchmark::State& state) {
    const std::string& text = dumpText();
    for (auto _ : state) {
        std::string error;
        auto parsed = zediz::internal::parse_create_table_statements(text, &error);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * qint64(dumpText().size()));
}
BENCHMARK(BM_EngineDdlReader)->Unit(benchmark::kMillisecond)->Iterations(3);

const QString& walFolder() {
    // Static, so the folder lasts until the program exits, and declared before `folder`, whose
    // initialiser needs its path.
    static QTemporaryDir temp;
    static const QString folder = [] {
        const QString d = temp.path() + "/data";
        QDir().mkpath(d + "/base");
        for (int i = 0; i < 100000; ++i) {
            // Pads the number to 24 hexadecimal digits: 255 gives 22 zeros followed by FF.
            // toUpper() applies to this last part alone, so the letters of the temporary folder's
            // path are left as they are.
            const QByteArray name =
                QFile::encodeName(d + QString("/%1").arg(i, 24, 16, QChar('0')).toUpper());
            ::close(::open(name.constData(), O_CREAT | O_WRONLY, 0644));
        }
        return d;
    }();
    return folder;
}

void BM_ExpandInputPaths(benchmark::State& state) {
    RecoveryService service;
    // Called before the loop, since its first call creates the 100,000 files.
    const QString folder = walFolder();
    for (auto _ : state) {
        const QStringList paths = service.expandInputPaths({folder});
        benchmark::DoNotOptimize(paths.size());
    }
}
BENCHMARK(BM_ExpandInputPaths)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LsGrepPeer(benchmark::State& state) {
    const QString folder = walFolder();
    for (auto _ : state) {
        QProcess shell;
        // The folder is passed as $1, with "sh" filling $0, so its path needs no quoting within
        // the script. `ls -f` lists without sorting, and the pattern counts the 100,000 WAL names
        // but not `base`.
        shell.start(
            "sh", {"-c", "ls -f \"$1\" | grep -cE '^[0-9A-Fa-f]{24}(\\.partial)?$'", "sh", folder});
        shell.waitForFinished(-1);
        benchmark::DoNotOptimize(shell.readAllStandardOutput());
    }
}
BENCHMARK(BM_LsGrepPeer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
