/*
 * Runs the main window's content: it keeps the task list, scan percentages, selection and current
 * location, and hands them to the panel, bars and status line. State is changed first and
 * rebuild() then pushes all of it to the widgets. Task lists come from refreshTasks, which starts
 * a polling loop while a task is active, and from that loop's cycles. A generation counter lets
 * late answers be recognized and dropped, and hidden ids keep tasks being ended out of the list.
 * Coroutines hold a guarded pointer and check it after each await, since the shell may be gone by
 * then.
 */
#include "ui/screens/shell/main_shell.h"

#include "ui/bridge/timing.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/width_steps.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/shell_bars.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/screens/shell/task_list_panel.h"
#include "ui/service/recovery_api.h"
#include "ui/service/table_tree.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace varnholt::ui {

// Compares the parts a poll watches. Loaded tables are left out, so an entry with its tables and
// the same entry without them count as equal. Databases are matched by position: the same ones in
// another order count as a change.
bool sameTaskEntry(const TaskListEntry& a, const TaskListEntry& b) {
    if (a.id != b.id || a.status != b.status || a.errorMessage != b.errorMessage ||
        a.databases.size() != b.databases.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.databases.size(); ++i) {
        const DatabaseNode& x = a.databases[i];
        const DatabaseNode& y = b.databases[i];
        if (x.id != y.id || x.name != y.name || x.status != y.status ||
            x.tableCount != y.tableCount) {
            return false;
        }
    }
    return true;
}

bool sameTaskEntries(const QList<TaskListEntry>& a, const QList<TaskListEntry>& b) {
    // Qt lists share their data until one is written to, so two copies of one list are found equal
    // without a walk.
    if (a.isSharedWith(b)) return true;
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!sameTaskEntry(a[i], b[i])) return false;
    }
    return true;
}

bool sameScanPercents(const QHash<QString, double>& a, const QHash<QString, double>& b) {
    // With equal sizes, finding each key of a in b is enough: b has no room for a further key.
    if (a.size() != b.size()) return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto found = b.constFind(it.key());
        if (found == b.cend() || !(*found == it.value())) return false;
    }
    return true;
}

// Without a parsed id the part before the first colon decides, compared whole: "t1:x" belongs to
// "t1" but not to "t", and an id without a colon must equal the task id itself.
bool tableIdBelongsToTask(const QString& uiTableId, const QString& taskId) {
    if (const auto parsed = parseUiTableId(uiTableId)) return parsed->first == taskId;
    const qsizetype colon = uiTableId.indexOf(u':');
    return (colon < 0 ? uiTableId : uiTableId.left(colon)) == taskId;
}

int taskListWidth(int windowWidth) {
    const double low = 340.0;
    // The upper bound is raised to at least 340 because std::clamp needs low <= high: at a width
    // of 800, 0.38 * 800 is 304. The result there is 340; at 1600 it is 0.28 * 1600 = 448.
    const double high = std::max(low, 0.38 * windowWidth);
    return int(std::lround(std::clamp(0.28 * windowWidth, low, high)));
}

namespace {

// The handle the flows keep: it answers "not shown" once the shell is gone, and keeps the
// shell's service facade alive for calls still under way.
class MainShellHandle : public ShellHandle {
  public:
    // The shell is held weakly and the service facade strongly, so a flow can outlive the shell
    // without keeping the widget alive or losing api().
    MainShellHandle(MainShell* shell, std::shared_ptr<RecoveryApi> api)
        : shell_(shell), api_(std::move(api)) {}
    RecoveryApi& api() override { return *api_; }
    bool chinese() const override {
        return AppScope::current() ? AppScope::current()->isChinese() : true;
    }
    bool shown() const override { return shell_ && shell_->isShownState(); }
    QWidget* dialogHost() const override { return shown() ? shell_->window() : nullptr; }
    // A shell that is not shown yields no entry rather than an error. After the await nothing of
    // the shell is used here, so it may go in the meantime.
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString taskId) override {
        if (!shown()) co_return std::nullopt;
        QCoro::Task<std::optional<TaskListEntry>> loading =
            shell_->loadTaskEntry(std::move(taskId));
        co_return co_await loading;
    }
    QCoro::Task<> refreshTasks() override {
        if (!shown()) co_return;
        QCoro::Task<> refreshing = shell_->refreshTasks();
        co_await refreshing;
    }
    void openPreview(const QString& uiTableId) override {
        if (shown()) shell_->openPreview(uiTableId);
    }
    void goHome() override {
        if (shown()) shell_->go(QStringLiteral("/"));
    }

  private:
    QPointer<MainShell> shell_;
    std::shared_ptr<RecoveryApi> api_;
};

QString assetsFolder() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data/tessivo_assets");
}

}  // namespace

// Wires the shell to the process-wide service and the application's own flows; the other
// constructor takes both from outside.
MainShell::MainShell(QWidget* parent)
    : MainShell(std::make_shared<RecoveryApi>(RecoveryService::instance()), makeAppFlows(),
                parent) {}

// The order matters: build() makes the page stack and bars that go() fills, and the handle must
// exist before a page or flow is given it. Tasks are not loaded here but on the first show.
MainShell::MainShell(std::shared_ptr<RecoveryApi> api, std::unique_ptr<ShellFlows> flows,
                     QWidget* parent)
    : QWidget(parent), api_(std::move(api)), flows_(std::move(flows)) {
    setObjectName(QStringLiteral("main_shell"));
    handle_ = std::make_shared<MainShellHandle>(this, api_);
    build();
    if (AppScope* scope = AppScope::current()) {
        connect(scope, &AppScope::languageChanged, this, &MainShell::retranslate);
    }
    go(QStringLiteral("/"));
    rebuild();
}

MainShell::~MainShell() { dispose(); }

ShellHandlePtr MainShell::handle() { return handle_; }

bool MainShell::chinese() const {
    return AppScope::current() ? AppScope::current()->isChinese() : true;
}

// Creates the fixed frame once; only the pages in the stack change later. Callbacks capture this
// without a guard because the widgets that hold them are children of the shell, or the connection
// uses the shell as its context and ends with it.
void MainShell::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    toolbar_ = new MainToolbar(assetsFolder() + QStringLiteral("/assets/app_icon.ico"), this);
    column->addWidget(toolbar_);
    connect(toolbar_, &MainToolbar::triggered, this, &MainShell::onToolbar);
    // The choice goes to the app scope and not to the shell. A language change comes back through
    // languageChanged, which runs retranslate(); without a scope the choice has no effect.
    connect(toolbar_, &MainToolbar::themeChosen, this, [](ThemeMode mode) {
        if (AppScope* scope = AppScope::current()) scope->setThemeMode(mode);
    });
    connect(toolbar_, &MainToolbar::languageChosen, this, [](bool chinese) {
        if (AppScope* scope = AppScope::current()) scope->setChinese(chinese);
    });
    connect(toolbar_, &MainToolbar::settingsRequested, this,
            [this] { go(QStringLiteral("/settings")); });
    connect(toolbar_, &MainToolbar::aboutRequested, this, [this] {
        const bool isChinese = chinese();
        startScreenTask(this, [this, isChinese]() {
            return showAboutDialog(this, isChinese, buildSupportInfo(), assetsFolder());
        });
    });

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QPointer<MainShell> self(this);
    TaskListCallbacks callbacks;
    // Rows can report an empty table id; these open nothing.
    callbacks.onOpenTable = [this](QString id, QString) {
        if (!id.isEmpty()) openPreview(id);
    };
    callbacks.onSelectionChanged = [this](QSet<QString> selected) {
        setSelection(std::move(selected));
    };
    callbacks.onCancelTask = [this](QString taskId) {
        startScreenTask(this, [this, taskId]() { return cancelTask(taskId); });
    };
    callbacks.onDeleteTask = [this](QString taskId) {
        startScreenTask(this, [this, taskId]() { return deleteTask(taskId); });
    };
    callbacks.onEditTask = [this](QString taskId) {
        startScreenTask(this, [this, taskId]() { return flows_->onEditTask(handle_, taskId); });
    };
    callbacks.onExportTables = [this](QStringList ids, QStringList names) {
        if (ids.isEmpty()) return;
        startScreenTask(
            this, [this, ids, names]() { return flows_->onTaskListExport(handle_, ids, names); });
    };
    callbacks.onShowTableStructure = [this](QString id, QString name) {
        startScreenTask(
            this, [this, id, name]() { return flows_->showTableStructure(handle_, id, name); });
    };
    // The panel asks for one task's details here and awaits the answer, while loadTaskEntry also
    // puts it into the list.
    callbacks.onLoadTask = [this](QString taskId) { return loadTaskEntry(std::move(taskId)); };
    callbacks.onTaskEntryUpdated = [this](TaskListEntry entry) { replaceEntry(entry); };
    callbacks.showMessage = [this](QString message) { showNotice(this, message); };
    panel_ = new TaskListPanel(std::move(callbacks), this);
    row->addWidget(panel_);

    auto* right = new QVBoxLayout();
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    crumbs_ = new BreadcrumbBar(this);
    connect(crumbs_, &BreadcrumbBar::navigate, this, [this](const QString& path) { go(path); });
    right->addWidget(crumbs_);
    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("page_stack"));
    right->addWidget(stack_, 1);
    row->addLayout(right, 1);
    column->addLayout(row, 1);

    status_ = new ShellStatusBar(this);
    column->addWidget(status_);
    applyWidth();
}

// Returns false for an unknown location and leaves the current page alone. Going to the location
// already shown builds a new page, so whatever the old one held is lost.
bool MainShell::go(const QString& location) {
    const std::optional<RouteMatch> match = matchRoute(location);
    if (!match) return false;
    QWidget* page = buildPage(*match);
    QWidget* old = stack_->currentWidget();
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    if (old) {
        stack_->removeWidget(old);
        // Deletion waits for the event loop, as the click that led here may come from a button on
        // the old page whose handler is still running.
        old->deleteLater();
    }
    // Set before rebuild(), which derives the breadcrumbs and the highlighted table from it.
    location_ = location;

    // Effect and animation both belong to the page, so leaving during the fade removes them with
    // it. The curve starts fast and slows toward the end.
    auto* effect = new QGraphicsOpacityEffect(page);
    page->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", page);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    fade->setEasingCurve(curve);
    fade->setDuration(kFadeMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Once the page is opaque the effect is taken off, since Qt would otherwise keep drawing the
    // page through an offscreen image.
    connect(fade, &QPropertyAnimation::finished, page,
            [page] { page->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    applyWidth();
    rebuild();
    emit locationChanged(location_);
    return true;
}

// Builds the page for a matched route with the stack as its parent, and tags it with the route's
// number as a property. Switching to the page is left to go().
QWidget* MainShell::buildPage(const RouteMatch& match) {
    QWidget* page = nullptr;
    switch (match.route) {
        case Route::Home:
            page = new HomePage(stack_);
            break;
        case Route::NewRecovery:
            page = new NewRecoveryPage(
                [this] {
                    startScreenTask(this, [this]() { return flows_->onNewRecoveryPage(handle_); });
                },
                stack_);
            break;
        case Route::Settings:
            page = flows_->makeSettingsPage(handle_, stack_);
            break;
        case Route::Preview: {
            const QString id = match.parameters.value(QStringLiteral("tableId"));
            page = flows_->makePreviewPage(handle_, id, stack_);
            // A page that set its own tableId keeps it; otherwise the id from the route is stored.
            if (!page->property("tableId").isValid()) page->setProperty("tableId", id);
            break;
        }
    }
    page->setProperty("route", static_cast<int>(match.route));
    return page;
}

void MainShell::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyWidth();
    // A window can be shown many times, for example after being minimized or hidden; only the
    // first show loads the tasks. Later ones just adapt the width.
    if (firstShown_) return;
    firstShown_ = true;
    startScreenTask(this, [this]() { return refreshTasks(); });
}

void MainShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyWidth();
}

// Works from the width of the top-level window, not of this widget, so all parts follow the same
// steps. go() calls it too, because a new page has not seen any earlier resize.
void MainShell::applyWidth() {
    const int w = window()->width();
    // Resizing fires often; the font is set again only when the width crosses into another size.
    if (baseFontSize_ != baseFontSize(w)) {
        // The size alone: the family stays the theme's. The shell's texts follow the width in
        // light; in dark they are the theme's body text.
        baseFontSize_ = baseFontSize(w);
        QFont base;
        base.setPixelSize(baseFontSize_);
        setOwnFont(this, base, darkTextFont(TextStyle::BodyMedium));
    }
    panel_->setFixedWidth(taskListWidth(w));
    panel_->setWindowWidth(w);
    crumbs_->setWindowWidth(w);
    status_->setWindowWidth(w);
    if (auto* home = qobject_cast<HomePage*>(currentPage())) home->setWindowWidth(w);
    if (auto* page = qobject_cast<NewRecoveryPage*>(currentPage())) page->setWindowWidth(w);
}

// Updates the toolbar and the two pages that take a language from the shell. The panel, status
// line and breadcrumbs get theirs through rebuild().
void MainShell::retranslate() {
    const bool isChinese = chinese();
    toolbar_->retranslate(isChinese);
    if (auto* home = qobject_cast<HomePage*>(currentPage())) home->retranslate(isChinese);
    if (auto* page = qobject_cast<NewRecoveryPage*>(currentPage())) page->retranslate(isChinese);
    rebuild();
}

// Passes the whole state each time, so callers need not know which widget shows what they changed.
// It does nothing until the panel exists.
void MainShell::rebuild() {
    if (!panel_) return;
    const bool isChinese = chinese();
    TaskListInput input;
    input.tasks = entries_;
    input.isLoading = isLoading_;
    input.scanPercents = scanPercents_;
    input.currentTableId = previewTableIdOf(location_);
    input.selectedTableIds = selectedTableIds_;
    input.expandAll = expandAll_;
    input.isChinese = isChinese;
    panel_->setInput(std::move(input));
    status_->setTexts(text(Text::StatusReady, isChinese),
                      selectionCountText(selectedTableIds_.size(), isChinese));
    toolbar_->setSelectionEmpty(selectedTableIds_.isEmpty(), isChinese);
    crumbs_->setItems(buildBreadcrumbs(location_, entries_, isChinese));
}

// Stores and announces the list but does not redraw; callers follow it with rebuild(), after
// changing any other state that belongs to the same step.
void MainShell::setEntries(QList<TaskListEntry> entries) {
    entries_ = std::move(entries);
    emit entriesChanged(entries_);
}

// The service may still list a task whose cancel or delete is under way. Without this filter a
// refresh in that time would bring the row back.
QList<TaskListEntry> MainShell::withoutHidden(const QList<TaskListEntry>& entries) const {
    QList<TaskListEntry> kept;
    kept.reserve(entries.size());
    for (const TaskListEntry& entry : entries) {
        if (!hiddenTaskIds_.contains(entry.id)) kept.append(entry);
    }
    return kept;
}

// After this, answers still on their way find disposed_ set and change nothing. The destructor
// runs it as well.
void MainShell::dispose() {
    disposed_ = true;
    stopPoll();
}

void MainShell::stopPoll() {
    // The loop holds its own reference to the token, so it still reads the flag after poll_ is
    // cleared. It ends at its next wake-up, not at once.
    if (poll_) poll_->stopped = true;
    poll_.reset();
}

void MainShell::startPoll() {
    // Ends an earlier loop first, so repeated refreshes do not leave several loops polling side by
    // side.
    stopPoll();
    auto token = std::make_shared<PollToken>();
    poll_ = token;
    // One cycle runs at once, so percentages need not wait for the first pause.
    startScreenTask(this, [this]() { return pollActiveTasks(); });
    QPointer<MainShell> self(this);
    startScreenTask(this, [self, token]() -> QCoro::Task<> {
        for (;;) {
            QCoro::Task<> waiting = Timing::current().pause(kPollMs);
            co_await waiting;
            if (token->stopped || !self) co_return;
            // While the shell is not shown, the app is closing or a progress dialog is open, the
            // tick is skipped but the loop lives on. A cycle is started without being awaited;
            // polling_ turns away a new one if the last is still running.
            if (self->isShownState() && !appClosing() && !progressDialogOpen()) {
                MainShell* shell = self.data();
                startScreenTask(shell, [shell]() { return shell->pollActiveTasks(); });
            }
        }
    });
}

QCoro::Task<> MainShell::refreshTasks() {
    if (appClosing() || disposed_) co_return;
    QPointer<MainShell> self(this);
    // Takes a new number that makes earlier calls stale. Say refresh 1 is waiting when refresh 2
    // starts: generation_ is 2 when the first answer arrives, 2 != 1, and it is dropped whatever
    // order the answers come in.
    const int g = ++generation_;
    // The loading state appears only with an empty list; otherwise the old rows stay visible until
    // the answer is there.
    if (entries_.isEmpty()) {
        isLoading_ = true;
        rebuild();
    }
    bool failed = false;
    try {
        QCoro::Task<QList<TaskListEntry>> listing = api_->listTasks();
        const QList<TaskListEntry> answer = co_await listing;
        if (!self || disposed_ || generation_ != g) co_return;
        setEntries(withoutHidden(answer));
        isLoading_ = false;
        rebuild();
        // Polling runs only while something is active. Otherwise the percentages of the last run
        // are cleared, as no later cycle would do so.
        if (hasActiveTask(entries_) && !progressDialogOpen()) {
            startPoll();
        } else {
            stopPoll();
            if (!scanPercents_.isEmpty()) {
                scanPercents_.clear();
                rebuild();
            }
        }
    } catch (...) {
        failed = true;
    }
    // Only the newest call may report its failure: a stale one would wipe the list a later call
    // has filled. A failed refresh leaves an empty list and no polling.
    if (!failed || !self || disposed_ || generation_ != g) co_return;
    setEntries({});
    isLoading_ = false;
    rebuild();
    stopPoll();
}

QCoro::Task<> MainShell::pollActiveTasks() {
    if (disposed_ || appClosing() || progressDialogOpen() || polling_) co_return;
    polling_ = true;
    // A poll remembers the generation but does not raise it, so it never makes a refresh stale,
    // while a refresh or a task being ended makes the poll stale.
    const int g = generation_;
    QPointer<MainShell> self(this);
    try {
        QCoro::Task<QList<TaskListEntry>> listing = api_->listTasks();
        const QList<TaskListEntry> answer = co_await listing;
        if (!self) co_return;
        if (!disposed_ && generation_ == g) {
            QList<TaskListEntry> fresh = withoutHidden(answer);
            QCoro::Task<QHash<QString, double>> collecting = collectScanPercents(fresh);
            const QHash<QString, double> percents = co_await collecting;
            if (!self) co_return;
            // Checked a second time because the percentages were awaited too, and a task may have
            // been hidden or the list refreshed in between.
            if (!disposed_ && generation_ == g) {
                // An unchanged answer is thrown away, which spares a redraw and keeps the entries
                // with the tables already loaded into them.
                if (!sameTaskEntries(entries_, fresh) ||
                    !sameScanPercents(scanPercents_, percents)) {
                    setEntries(fresh);
                    scanPercents_ = percents;
                    rebuild();
                }
                // The finished state is shown first, then the loop is stopped. An open progress
                // dialog stops it as well; the next refresh without one starts it again if a task
                // is still active.
                if (!hasActiveTask(fresh) || progressDialogOpen()) {
                    stopPoll();
                    if (!scanPercents_.isEmpty()) {
                        scanPercents_.clear();
                        rebuild();
                    }
                }
            }
        }
    } catch (...) {
        // A failing cycle changes nothing; the timer keeps running.
    }
    // Reached after stale answers and failures too. If the flag stayed set, every later cycle
    // would return at its first check.
    if (self) polling_ = false;
}

// Asks for the progress of active scan and recovery tasks only. A task is active by its own status
// or by a running or pending database, so one marked finished with a database still running is
// included.
QCoro::Task<QHash<QString, double>> MainShell::collectScanPercents(QList<TaskListEntry> entries) {
    QStringList ids;
    for (const TaskListEntry& entry : entries) {
        if (entry.type != u"scan" && entry.type != u"recovery") continue;
        const QString status = entry.status.toLower();
        bool active = status == u"running" || status == u"pending" || status == u"recovering" ||
                      status == u"exporting";
        for (const DatabaseNode& database : entry.databases) {
            if (database.status == u"running" || database.status == u"pending") active = true;
        }
        if (active) ids.append(entry.id);
    }
    QHash<QString, double> percents;
    if (ids.isEmpty()) co_return percents;
    // Every query starts before the first is awaited.
    std::shared_ptr<RecoveryApi> api = api_;
    std::vector<QCoro::Task<std::optional<TaskProgressReport>>> running;
    running.reserve(size_t(ids.size()));
    for (const QString& id : ids) running.push_back(api->getTaskProgress(id));
    std::exception_ptr failure;
    QList<std::optional<TaskProgressReport>> answers;
    for (auto& task : running) {
        try {
            answers.append(co_await task);
        } catch (...) {
            // The remaining queries are still awaited after a failure, and an empty answer fills
            // the gap so that answers[i] keeps belonging to ids[i]. The first error is thrown once
            // all have ended.
            if (!failure) failure = std::current_exception();
            answers.append(std::nullopt);
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const std::optional<TaskProgressReport>& report = answers[i];
        // A task without a percentage to show gets no key at all: with a at 40 and b not showing
        // one, the result holds only a.
        if (report && report->showScanPercent && report->scanPercent) {
            percents.insert(ids[i], *report->scanPercent);
        }
    }
    co_return percents;
}

// Fetches one task, puts it into the list and returns it, even if the shell has gone meanwhile. An
// error of this first fetch reaches the caller.
QCoro::Task<std::optional<TaskListEntry>> MainShell::loadTaskEntry(QString taskId) {
    QPointer<MainShell> self(this);
    std::shared_ptr<RecoveryApi> api = api_;
    QCoro::Task<std::optional<TaskListEntry>> fetching = api->getTask(taskId, false);
    std::optional<TaskListEntry> entry = co_await fetching;
    if (!self) co_return entry;
    if (entry) replaceEntry(*entry);
    bool hasTables = false;
    if (entry) {
        for (const DatabaseNode& database : entry->databases) {
            if (!database.tables.isEmpty()) hasTables = true;
        }
    }
    // With tables present the task is fetched once more in the background. The caller has its
    // answer already; a newer one reaches the panel through replaceEntry.
    if (!disposed_ && hasTables) {
        startScreenTask(this, [self, api, taskId]() -> QCoro::Task<> {
            try {
                QCoro::Task<std::optional<TaskListEntry>> fetching = api->getTask(taskId, false);
                std::optional<TaskListEntry> again = co_await fetching;
                if (self && again) self->replaceEntry(*again);
            } catch (...) {
                // The second fetch only refreshes; its failures change nothing.
            }
        });
    }
    co_return entry;
}

// Replaces in place, so the order of rows stays. An id that is not listed is ignored, so a late
// answer cannot bring back a task that was hidden.
void MainShell::replaceEntry(const TaskListEntry& entry) {
    if (disposed_) return;
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (entries_[i].id != entry.id) continue;
        QList<TaskListEntry> replaced = entries_;
        replaced[i] = entry;
        setEntries(std::move(replaced));
        rebuild();
        return;
    }
}

// Removes all traces of a task from the screen before the service has confirmed anything. Its
// selected tables go too, so they cannot be exported or counted; those of other tasks stay
// selected.
void MainShell::hideTask(const QString& taskId) {
    hiddenTaskIds_.insert(taskId);
    QList<TaskListEntry> kept;
    for (const TaskListEntry& entry : entries_) {
        if (entry.id != taskId) kept.append(entry);
    }
    setEntries(std::move(kept));
    QHash<QString, double> percents = scanPercents_;
    percents.remove(taskId);
    scanPercents_ = std::move(percents);
    QSet<QString> selected;
    for (const QString& id : selectedTableIds_) {
        if (!tableIdBelongsToTask(id, taskId)) selected.insert(id);
    }
    selectedTableIds_ = std::move(selected);
    rebuild();
}

QCoro::Task<> MainShell::deleteTask(QString taskId) { return endTask(std::move(taskId), false); }

QCoro::Task<> MainShell::cancelTask(QString taskId) { return endTask(std::move(taskId), true); }

// Hides the task at once, then asks the service and reloads the list. Cancel and delete differ
// only in the call made and the failure text.
QCoro::Task<> MainShell::endTask(QString taskId, bool cancel) {
    QPointer<MainShell> self(this);
    // Decided before hideTask(), which removes the very ids looked for here from the selection.
    bool leave = false;
    for (const QString& id : selectedTableIds_) {
        if (tableIdBelongsToTask(id, taskId)) leave = true;
    }
    // The table shown in the preview counts too: it would otherwise stay on screen.
    if (const std::optional<QString> previewed = previewTableIdOf(location_)) {
        if (tableIdBelongsToTask(*previewed, taskId)) leave = true;
    }
    // Lists requested before this point still contain the task; the new number makes their answers
    // stale. Polling resumes with the refresh at the end if other tasks are active.
    ++generation_;
    stopPoll();
    hideTask(taskId);
    if (leave) go(QStringLiteral("/"));
    std::shared_ptr<RecoveryApi> api = api_;
    bool failed = false;
    try {
        if (cancel) {
            QCoro::Task<> ending = api->cancelTask(taskId);
            co_await ending;
        } else {
            QCoro::Task<> ending = api->deleteTask(taskId);
            co_await ending;
        }
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    // Lifted after success and failure alike, and before the refresh, so the service's own list
    // decides: a task that could not be ended appears again.
    hiddenTaskIds_.remove(taskId);
    if (disposed_) co_return;
    if (failed) {
        showNotice(this, text(cancel ? Text::CancelFailed : Text::DeleteFailed, chinese()));
    }
    QCoro::Task<> refreshing = refreshTasks();
    co_await refreshing;
}

void MainShell::setSelection(QSet<QString> selected) {
    selectedTableIds_ = std::move(selected);
    rebuild();
}

void MainShell::setExpandAll(bool expand) {
    expandAll_ = expand;
    rebuild();
}

// Walks the entries, not the selection, so names come in list order. A selected table whose entry
// has no tables loaded gives no name, and the result can be shorter than the selection.
QStringList MainShell::selectedTableNames() const {
    QStringList names;
    for (const TaskListEntry& entry : entries_) {
        for (const DatabaseNode& database : entry.databases) {
            for (const TableNode& table : database.tables) {
                if (selectedTableIds_.contains(table.uiTableId)) names.append(table.name);
            }
        }
    }
    return names;
}

void MainShell::exportSelection() {
    if (selectedTableIds_.isEmpty()) {
        showNotice(this, text(Text::SelectTablesToExport, chinese()));
        return;
    }
    // The ids in list order (the order of the names), then any the list does not show.
    QStringList ids;
    QSet<QString> listed;
    for (const TaskListEntry& entry : entries_) {
        for (const DatabaseNode& database : entry.databases) {
            for (const TableNode& table : database.tables) {
                if (selectedTableIds_.contains(table.uiTableId) &&
                    !listed.contains(table.uiTableId)) {
                    ids.append(table.uiTableId);
                    listed.insert(table.uiTableId);
                }
            }
        }
    }
    QStringList rest;
    for (const QString& id : selectedTableIds_) {
        if (!listed.contains(id)) rest.append(id);
    }
    // A set has no fixed order; sorting makes the tail the same each time. With b and a listed in
    // that order and x not listed, the ids are b, a, x, and the names of b and a line up with the
    // first two.
    rest.sort();
    ids.append(rest);
    const QStringList names = selectedTableNames();
    startScreenTask(this,
                    [this, ids, names]() { return flows_->onTaskListExport(handle_, ids, names); });
}

void MainShell::openPreview(const QString& uiTableId) {
    // The id is encoded so that characters with a meaning in a path stay part of the one segment
    // that matchRoute reads.
    go(QStringLiteral("/preview/") + encodeUriComponent(uiTableId));
}

// Flows that wait run as screen tasks, so the toolbar's signal returns at once; export and the two
// expand actions act directly.
void MainShell::onToolbar(ToolbarAction action) {
    switch (action) {
        case ToolbarAction::NewRecovery:
            startScreenTask(this, [this]() { return flows_->onNewRecovery(handle_); });
            break;
        case ToolbarAction::NewScan:
            startScreenTask(this, [this]() { return flows_->onNewScan(handle_); });
            break;
        case ToolbarAction::Export:
            exportSelection();
            break;
        case ToolbarAction::Refresh:
            startScreenTask(this, [this]() { return refreshTasks(); });
            break;
        case ToolbarAction::Expand:
            setExpandAll(true);
            break;
        case ToolbarAction::Collapse:
            setExpandAll(false);
            break;
        case ToolbarAction::History: {
            // Collects the database files of the listed tasks, without empty paths or repeats, for
            // the dialog to know which are open already.
            QStringList paths;
            for (const TaskListEntry& entry : entries_) {
                if (entry.taskDbPath && !entry.taskDbPath->isEmpty() &&
                    !paths.contains(*entry.taskDbPath)) {
                    paths.append(*entry.taskDbPath);
                }
            }
            QPointer<MainShell> self(this);
            // The dialog may call this after the shell was disposed or deleted, hence the guarded
            // pointer. The refresh brings a newly opened task into the list.
            auto afterOpen = [self] {
                if (!self || self->disposed_) return;
                MainShell* shell = self.data();
                startScreenTask(shell, [shell]() { return shell->refreshTasks(); });
            };
            startScreenTask(this, [this, paths, afterOpen]() {
                return flows_->openHistory(handle_, paths, afterOpen);
            });
            break;
        }
        case ToolbarAction::Help: {
            const bool isChinese = chinese();
            startScreenTask(this, [this, isChinese]() {
                return showHelpDialog(this, isChinese, buildSupportInfo());
            });
            break;
        }
    }
}

}  // namespace varnholt::ui
