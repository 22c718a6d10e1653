// The table scope dialog over 10,000 tables in 10 databases beside a QListWidget of 10,000
// checkable items: opening to the first painted frame, and one tick to its repaint.
#include "ui/screens/kit/theme.h"
#include "ui/screens/recovery/scope_controls.h"
#include "ui/screens/recovery/table_scope_dialog.h"
#include "ui/service/recovery_api.h"
#include "ui/service/table_tree.h"

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>

#include <memory>

using namespace varnholt::ui;

namespace {

// Multiplied by kTablesEach, this gives the 10,000 items of the plain list, so both sides stay the
// same size when either constant changes.
constexpr int kDatabases = 10;
constexpr int kTablesEach = 1000;

// Built on the first call and shared by reference afterwards, so the dialogs opened later do not
// pay for making 10,000 nodes again.
const TaskListEntry& bigEntry() {
    static const TaskListEntry entry = [] {
        TaskListEntry made;
        // The node ids below are made from this id, and the benchmarks pass the same "3" to the
        // dialog; change them together.
        made.id = QStringLiteral("3");
        for (int d = 0; d < kDatabases; ++d) {
            DatabaseNode database;
            database.id = makeDatabaseNodeId(16384 + d, made.id);
            database.name = QStringLiteral("db%1").arg(d);
            for (int t = 0; t < kTablesEach; ++t) {
                // The id carries the database index and the name does not: table 15 of database 2
                // has the key "2_15", while "table_15" appears in all ten databases.
                database.tables.append(
                    {makeUiTableId(QStringLiteral("%1_%2").arg(d).arg(t), made.id),
                     QStringLiteral("table_%1").arg(t), 0});
            }
            made.databases.append(database);
        }
        return made;
    }();
    return entry;
}

RecoveryApi& api() {
    static RecoveryApi facade;  // never called: no structure switch runs here
    return facade;
}

void BM_ScopeDialogOpen(benchmark::State& state) {
    for (auto _ : state) {
        TableScopeBody body(api(), true, bigEntry(), QStringLiteral("3"), {}, {});
        body.resize(1240, 760);
        body.show();
        // grab() lays the widget out and renders it into a pixmap before returning, so the first
        // frame is complete without turning the event loop.
        benchmark::DoNotOptimize(body.grab());
    }
}
BENCHMARK(BM_ScopeDialogOpen)->Unit(benchmark::kMillisecond);

// The peer for opening: the same number of rows, the same size and the same grab(), with item
// creation timed because the dialog also builds its content in the loop.
void BM_ListWidgetOpen(benchmark::State& state) {
    for (auto _ : state) {
        QListWidget list;
        for (int i = 0; i < kDatabases * kTablesEach; ++i) {
            auto* item = new QListWidgetItem(QStringLiteral("table_%1").arg(i), &list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        list.resize(1240, 760);
        list.show();
        benchmark::DoNotOptimize(list.grab());
    }
}
BENCHMARK(BM_ListWidgetOpen)->Unit(benchmark::kMillisecond);

// One database expanded (1,000 chips); a tick updates its chip, the database box and the
// counter, then the chip is repainted.
void BM_ScopeChipTick(benchmark::State& state) {
    // Opening and expanding happen once, before the loop, so only ticks are timed.
    TableScopeBody body(api(), true, bigEntry(), QStringLiteral("3"), {}, {});
    body.resize(1240, 760);
    body.show();
    // Expand the first section through its button.
    auto* first = body.findChild<QWidget*>(QStringLiteral("scope_section_0"));
    auto* button = first->findChild<QAbstractButton*>(QStringLiteral("scope_expand"));
    // click() runs the connected slots before it returns; the event turn then handles whatever
    // they posted, before a chip is searched for.
    button->click();
    QCoreApplication::processEvents();
    // Returns one matching chip, or null if the section did not expand; the benchmark then ends
    // with an error instead of using it.
    auto* chip = first->findChild<ScopeCheckChip*>(QStringLiteral("scope_chip"));
    if (!chip) {
        state.SkipWithError("no chip");
        return;
    }
    for (auto _ : state) {
        // Emits the request as a click on the chip would, asking for the opposite of the current
        // state, so that successive iterations alternate between ticking and clearing.
        emit chip->tickRequested(!chip->ticked());
        // update() would only queue a paint and merge it with others; repaint() puts one full
        // paint into each iteration.
        chip->repaint();
    }
}
BENCHMARK(BM_ScopeChipTick)->Unit(benchmark::kMicrosecond);

void BM_ListWidgetSetCheckState(benchmark::State& state) {
    QListWidget list;
    for (int i = 0; i < kDatabases * kTablesEach; ++i) {
        auto* item = new QListWidgetItem(QStringLiteral("table_%1").arg(i), &list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    list.resize(1240, 760);
    list.show();
    QListWidgetItem* item = list.item(0);
    for (auto _ : state) {
        item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        // Item views paint on their viewport, so the repaint goes there, limited to the one
        // changed row to match the single chip above.
        list.viewport()->repaint(list.visualItemRect(item));
    }
}
BENCHMARK(BM_ListWidgetSetCheckState)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Applied before any benchmark runs, so the dialog and the plain list are measured under the
    // same application theme.
    applyTheme(app, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
