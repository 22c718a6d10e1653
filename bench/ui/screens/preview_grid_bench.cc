// The preview route opened to its first painted frame, for a page of 100 rows x 1,600 columns
// (PostgreSQL's column limit) of short values and one of 100 rows x 20 columns of 2,048-character
// values, beside a QTableView over a QStandardItemModel of the same values. The page is
// answered at once by a facade, so the time is the page's own: the route page, the pane, the
// model's cell texts, layout and the paint of the visible part.
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/preview/preview_grid.h"
#include "ui/screens/preview/preview_page.h"
#include "ui/screens/preview/preview_pane.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

using namespace varnholt::ui;

namespace {

// Builds 100 rows of distinct texts. valueLength is a minimum: 0 leaves the short "row-column"
// text as it is, and a larger value pads it.
PreviewPage makePage(int columns, int valueLength) {
    PreviewPage page;
    page.tableName = QStringLiteral("bench");
    for (int c = 0; c < columns; ++c) page.columns.append({QStringLiteral("column_%1").arg(c)});
    for (int r = 0; r < 100; ++r) {
        QJsonObject row;
        for (int c = 0; c < columns; ++c) {
            QString value = QStringLiteral("%1-%2").arg(r).arg(c);
            // For row 3, column 7 and length 2048, "3-7" has 3 characters and gets 2,045 more.
            if (valueLength > value.size()) value += QString(valueLength - value.size(), u'v');
            // Cells are keyed by column name, not by position, so the names must be unique or a
            // later column would overwrite an earlier one.
            row.insert(page.columns[c].name, value);
        }
        page.rows.append(row);
    }
    return page;
}

// Answers every request with the same page and ignores both arguments, so the table id passed to
// the route does not select anything.
class PageApi : public RecoveryApi {
  public:
    PreviewPage page;
    QCoro::Task<PreviewPage> previewPage(QString, QString) override {
        PreviewPage copy = page;  // co_return moves from what it is given
        co_return copy;
    }
};

// Borrows the facade, which must outlive the handle. There is no dialog host and no task entry, as
// the benchmark opens only the preview route.
class BenchHandle : public ShellHandle {
  public:
    explicit BenchHandle(PageApi* api) : api_(api) {}
    RecoveryApi& api() override { return *api_; }
    bool chinese() const override { return true; }
    bool shown() const override { return true; }
    QWidget* dialogHost() const override { return nullptr; }
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<> refreshTasks() override { co_return; }
    void openPreview(const QString&) override {}

  private:
    PageApi* api_;
};

// The page is made once outside the loop, so generating the values is not timed. Each iteration
// creates the route page in a new window and runs until its grid holds the page and has been
// painted.
void openRoute(benchmark::State& state, int columns, int valueLength) {
    PageApi api;
    api.page = makePage(columns, valueLength);
    auto handle = std::make_shared<BenchHandle>(&api);
    for (auto _ : state) {
        QWidget window;
        window.resize(1600, 900);
        auto* layout = new QVBoxLayout(&window);
        QWidget* page = makePreviewPage(handle, QStringLiteral("zediz::1::2"), &window);
        layout->addWidget(page);
        window.show();
        // The pane is used without a wait, so makePreviewPage must already have created it when it
        // returns. Its content may come later: the loop below turns events until loading is over
        // and a page is present.
        auto* pane = page->findChild<TablePreviewPane*>();
        while (pane->loading() || !pane->page()) QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        window.repaint();
        // Shows how much reached the grid: a model with one cell per value gives 160,000 for the
        // wide page and 2,000 for the long one. The cast comes first, so the product is computed
        // as a double.
        state.counters["cells"] = double(pane->grid()->model()->rowCount()) *
                                  pane->grid()->model()->columnCount();
    }
}

// The peer for openRoute, with the same values and window size. Filling the model is inside the
// timed loop, because the route also has to turn its page into cell texts there.
void standardModel(benchmark::State& state, int columns, int valueLength) {
    const PreviewPage source = makePage(columns, valueLength);
    for (auto _ : state) {
        QWidget window;
        window.resize(1600, 900);
        auto* layout = new QVBoxLayout(&window);
        // The view does not own its model. Declared after the window, the model is destroyed
        // first, and Qt detaches a view from a model that goes away.
        QStandardItemModel model(int(source.rows.size()), columns);
        QStringList labels;
        for (const PreviewColumn& c : source.columns) labels.append(c.name);
        model.setHorizontalHeaderLabels(labels);
        for (int r = 0; r < source.rows.size(); ++r) {
            for (int c = 0; c < columns; ++c) {
                // The model takes ownership of the item. The text is looked up by label, matching
                // the keys that makePage wrote.
                model.setItem(r, c, new QStandardItem(source.rows[r].value(labels[c]).toString()));
            }
        }
        auto* view = new QTableView(&window);
        view->setModel(&model);
        view->verticalHeader()->hide();
        // Fixed section sizes bound the painted part: at 48 by 160 pixels, a window of 1600 by 900
        // shows about 10 columns and fewer than 19 rows, whatever the page holds.
        view->verticalHeader()->setDefaultSectionSize(48);
        view->horizontalHeader()->setDefaultSectionSize(160);
        layout->addWidget(view);
        window.show();
        QCoreApplication::processEvents();
        window.repaint();
        benchmark::DoNotOptimize(model.rowCount());
    }
}

// Length 0 turns padding off, so these cells hold texts such as "99-1599".
void routeWideShortValues(benchmark::State& state) { openRoute(state, 1600, 0); }
void standardWideShortValues(benchmark::State& state) { standardModel(state, 1600, 0); }
void routeLongValues(benchmark::State& state) { openRoute(state, 20, 2048); }
void standardLongValues(benchmark::State& state) { standardModel(state, 20, 2048); }

}  // namespace

BENCHMARK(routeWideShortValues)->Unit(benchmark::kMillisecond);
BENCHMARK(standardWideShortValues)->Unit(benchmark::kMillisecond);
BENCHMARK(routeLongValues)->Unit(benchmark::kMillisecond);
BENCHMARK(standardLongValues)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Must precede QApplication, which picks its platform plugin in the constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppScope scope(std::nullopt);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
