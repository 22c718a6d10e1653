/*
 * Lists the stored history tasks in a dialog over the main window and lets the user open one, load
 * several or delete them. showHistoryDialog builds the overlay, the frame and the body and starts
 * loadHistory; the listing goes into tasks_, the ticks into selected_, and rebuild and refresh
 * turn both into widgets. Work that has to outlast the dialog is put into afterClose before
 * closeDialog is called, and showHistoryDialog runs it once the overlay has finished. Coroutines
 * that use the body after a wait hold a QPointer to it and stop when it is gone.
 */
#include "ui/screens/history_tasks_dialog.h"

#include "ui/bridge/ui_paths.h"
#include "ui/screens/common_dialogs.h"
#include "ui/screens/dialog_frame.h"
#include "ui/screens/screen_task.h"
#include "ui/screens/texts.h"
#include "ui/screens/widget_kit.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

const QColor kErrorColour(0xD3, 0x2F, 0x2F);

// The one key form for comparing paths: the constructor stores with it and isOpenInTaskTree looks
// up with it, so two spellings that differ only in case count as the same task.
QString lowerNormalised(const QString& path) { return normalisePath(path).toLower(); }

// A label draws its text in the WindowText role, so changing that one role recolours it and leaves
// the rest of the palette as it was.
void colour(QWidget* widget, const QColor& value) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, value);
    widget->setPalette(palette);
}

QLabel* smallLabel(const QString& caption, const char* name, const QColor& value, QWidget* parent) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    colour(label, value);
    return label;
}

// A row that toggles its tick when clicked anywhere outside its controls.
class HistoryRow : public QWidget {
  public:
    HistoryRow(std::function<void()> onClick, QWidget* parent)
        : QWidget(parent), onClick_(std::move(onClick)) {}

  protected:
    // A click counts on release, and only while the pointer is still inside the row, so pressing
    // and then dragging off the row changes nothing.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            onClick_();
        }
    }

  private:
    std::function<void()> onClick_;
};

// An open's answer as a copy that a coroutine may keep.
QString lowerStatus(const QVariantMap& result) {
    // A missing key gives an empty string, which matches none of the states it is compared with.
    return result.value(QStringLiteral("status")).toString().toLower();
}

}  // namespace

// Decides whether an opened task needs a follow-up dialog and how that starts. No result, a result
// without a session id, and a restored task that is already finished all give nullopt, which
// showHistoryFollowUp takes as nothing to show.
std::optional<RecoveryProgressOptions> historyFollowUpOptions(
    const std::optional<QVariantMap>& result) {
    if (!result || result->value(QStringLiteral("session_id")).toString().isEmpty()) {
        return std::nullopt;
    }
    const QString status = lowerStatus(*result);
    const bool restored = result->value(QStringLiteral("restored")).toBool();
    if (restored && status == u"finished") return std::nullopt;
    // Restored with "scan_ready" gives startAtScopeSelection false, so polling comes first. The
    // same status without the restored flag gives true, and so does a restored task in a state
    // other than "scan_ready" and "recovering".
    RecoveryProgressOptions options;
    options.showPercentages = true;
    // A task still at work polls first; every other one opens its scope selection at once.
    options.startAtScopeSelection =
        !(restored && (status == u"scan_ready" || status == u"recovering"));
    options.discardOnCancel = false;
    return options;
}

// The result is taken by value so that the coroutine's frame owns it while the follow-up dialog is
// open.
QCoro::Task<> showHistoryFollowUp(QWidget* context, RecoveryApi& api, bool isChinese,
                                  std::optional<QVariantMap> result) {
    const std::optional<RecoveryProgressOptions> options = historyFollowUpOptions(result);
    // Options exist only when the result does, so past this check the result can be dereferenced.
    if (!options || !context) co_return;
    QCoro::Task<> following = showRecoveryProgressDialog(
        context, api, isChinese, result->value(QStringLiteral("session_id")).toString(), *options);
    co_await std::move(following);
}

// Only stores state and makes the empty outer layout. No content appears until rebuild is called,
// which showHistoryDialog does after it has handed over the buttons.
HistoryTasksBody::HistoryTasksBody(ShellHandlePtr shell, bool isChinese,
                                   QStringList openTaskDbPaths,
                                   std::function<void()> onTasksChanged)
    : shell_(std::move(shell)), isChinese_(isChinese), onTasksChanged_(std::move(onTasksChanged)) {
    setObjectName(QStringLiteral("history_dialog"));
    for (const QString& path : openTaskDbPaths) {
        // An empty path names no task, so it is kept out of the set; the lookup refuses it as
        // well.
        if (!path.isEmpty()) openPaths_.insert(lowerNormalised(path));
    }
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
}

bool HistoryTasksBody::isOpenInTaskTree(const QString& path) const {
    return !path.isEmpty() && openPaths_.contains(lowerNormalised(path));
}

// Keeps the order in which the tasks were ticked, since the selection drives the outer loop. The
// break adds a path once even if the listing holds it twice. With B and A ticked and only A
// compatible, the result is A alone.
QStringList HistoryTasksBody::loadableSelection() const {
    QStringList loadable;
    for (const QString& path : selected_) {
        for (const HistoryTaskInfo& task : tasks_) {
            if (task.path == path && task.versionCompatible) {
                loadable.append(path);
                break;
            }
        }
    }
    return loadable;
}

// Shows the busy state, waits for the listing, then shows either the tasks or the error. On
// failure the earlier tasks_ and selected_ stay as they were, and rebuild shows the error in place
// of the list.
QCoro::Task<> HistoryTasksBody::loadHistory() {
    // The dialog can be closed during the wait. After each resume this pointer has to be checked
    // before any member is touched, in the catch branch too.
    QPointer<HistoryTasksBody> self(this);
    loading_ = true;
    errorText_.reset();
    rebuild();
    try {
        QCoro::Task<QList<HistoryTaskInfo>> listing = shell_->api().listHistoryTasks();
        QList<HistoryTaskInfo> listed = co_await std::move(listing);
        if (!self) co_return;
        tasks_ = std::move(listed);
        loading_ = false;
        QSet<QString> paths;
        for (const HistoryTaskInfo& task : tasks_) paths.insert(task.path);
        // Ticks for tasks that are no longer listed are dropped; otherwise the count and a later
        // deletion would include paths the user cannot see. With A and B ticked and only B and C
        // listed, B stays ticked.
        selected_.removeIf([&paths](const QString& path) { return !paths.contains(path); });
    } catch (const std::exception& error) {
        if (!self) co_return;
        loading_ = false;
        errorText_ = errorTextForDisplay(error, isChinese_);
    }
    rebuild();
}

// Opens one task while its row shows a spinner, then closes the dialog and leaves the follow-up to
// afterClose. The path is a copy in the coroutine's frame, so it stays valid even if the row that
// started it is replaced.
QCoro::Task<> HistoryTasksBody::openTask(QString path) {
    if (busy()) co_return;
    QPointer<HistoryTasksBody> self(this);
    // Names the row that refresh marks as being opened. It has to be reset on each way out that
    // leaves the body alive, or the row would keep its spinner.
    openingPath_ = path;
    refresh();
    try {
        QCoro::Task<std::optional<QVariantMap>> opening = shell_->api().openHistoryTask(path);
        std::optional<QVariantMap> result = co_await std::move(opening);
        if (!self) co_return;
        // The closure runs after the dialog has ended, when the body may be destroyed, so it gets
        // copies of what it needs and does not capture this.
        ShellHandlePtr shell = shell_;
        std::function<void()> changed = onTasksChanged_;
        const bool chinese = isChinese_;
        // This lambda is itself a coroutine, and its captures live in the closure object and not
        // in the coroutine's frame. Whoever calls it must keep the closure alive until the task
        // has finished, as showHistoryDialog does with its local copy.
        afterClose = [shell, changed, chinese, result]() -> QCoro::Task<> {
            if (!shell->shown()) co_return;
            // The listener is told once before the follow-up starts and again after it ends, the
            // second time only if the main window is still shown.
            if (changed) changed();
            QCoro::Task<> following =
                showHistoryFollowUp(shell->dialogHost(), shell->api(), chinese, result);
            co_await std::move(following);
            if (shell->shown() && changed) changed();
        };
        openingPath_.reset();
        // afterClose is set before this call because showHistoryDialog reads it once the overlay
        // has finished.
        if (closeDialog) closeDialog();
        co_return;
    } catch (const std::exception& error) {
        // A failed open keeps the dialog: the message is shown, and the reset and refresh below
        // give the row its button back.
        if (self) showMessage(errorTextForDisplay(error, isChinese_));
    }
    if (!self) co_return;
    openingPath_.reset();
    refresh();
}

// Hands the ticked compatible tasks to afterClose and closes the dialog straight away. The opening
// itself happens later, from the main window, so no row shows a spinner for it.
QCoro::Task<> HistoryTasksBody::loadSelected() {
    if (busy()) co_return;
    const QStringList paths = loadableSelection();
    if (paths.isEmpty()) {
        showMessage(text(Text::HistorySelectFirst, isChinese_));
        co_return;
    }
    ShellHandlePtr shell = shell_;
    std::function<void()> changed = onTasksChanged_;
    const bool chinese = isChinese_;
    afterClose = [shell, changed, chinese, paths]() -> QCoro::Task<> {
        if (changed) changed();
        // One task at a time: the follow-up of a task has to end before the next one is opened. If
        // the second of three throws, the first and third still get theirs.
        for (const QString& path : paths) {
            if (!shell->shown()) co_return;
            try {
                QCoro::Task<std::optional<QVariantMap>> opening =
                    shell->api().openHistoryTask(path);
                const std::optional<QVariantMap> result = co_await std::move(opening);
                // The main window may have gone away during the wait, so it is checked again
                // before it hosts a dialog.
                if (!shell->shown()) co_return;
                QCoro::Task<> following =
                    showHistoryFollowUp(shell->dialogHost(), shell->api(), chinese, result);
                co_await std::move(following);
            } catch (const std::exception&) {
                // One task that does not open leaves the others to be tried.
            }
        }
        if (shell->shown() && changed) changed();
    };
    if (closeDialog) closeDialog();
    co_return;
}

// Deletes in two stages. After the confirmation the tasks leave the list at once, and then
// deleteTasks asks the service to remove them and reloads the list if some could not be removed.
QCoro::Task<> HistoryTasksBody::deleteSelected() {
    if (busy()) co_return;
    QPointer<HistoryTasksBody> self(this);
    if (selected_.isEmpty()) {
        showMessage(text(Text::HistorySelectFirst, isChinese_));
        co_return;
    }
    QStringList deletable;
    for (const QString& path : selected_) {
        // Tasks that are open in the task tree are left out and stay ticked. Only when nothing
        // else is ticked does the user get a message in place of the question.
        if (!isOpenInTaskTree(path)) deletable.append(path);
    }
    if (deletable.isEmpty()) {
        showMessage(text(Text::HistoryAllOpen, isChinese_));
        co_return;
    }
    // Taken now because selected_ shrinks below. With five ticked and two of them open, three are
    // deletable, and the closing message gets 5 - 3 = 2, the number that was left alone.
    const qsizetype ticked = selected_.size();
    QCoro::Task<bool> asking =
        confirmAction(this, isChinese_, text(Text::HistoryConfirmTitle, isChinese_),
                      historyDeleteMessage(deletable.size(), isChinese_),
                      text(Text::HistoryDeleteConfirm, isChinese_), ConfirmOptions{true, false});
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self) co_return;
    // A set makes each membership test below cheap, which matters when many tasks are removed from
    // a long list.
    const QSet<QString> gone(deletable.begin(), deletable.end());
    tasks_.removeIf([&gone](const HistoryTaskInfo& task) { return gone.contains(task.path); });
    selected_.removeIf([&gone](const QString& path) { return gone.contains(path); });
    // The number of rows has changed, so the content is built anew; refresh alone only updates
    // rows that exist.
    rebuild();
    if (onTasksChanged_) onTasksChanged_();
    showMessage(historyDeletedText(ticked - deletable.size(), isChinese_));
    // Started as a task of its own, so this coroutine ends without waiting for the deletions. The
    // lambda is no coroutine: it passes on the task that deleteTasks made, and deleteTasks has its
    // own copy of the paths.
    startScreenTask(this, [self, deletable]() -> QCoro::Task<> {
        if (self) return self->deleteTasks(deletable);
        // The body is gone, but a task still has to be returned, so this gives one that is already
        // done. The inner lambda captures nothing and so leaves nothing dangling.
        return []() -> QCoro::Task<> { co_return; }();
    });
}

// Removes the paths one after another and reports only at the end. During the loop it uses the
// service reference and its own copy of the paths, not the body, which may be destroyed meanwhile.
QCoro::Task<> HistoryTasksBody::deleteTasks(QStringList paths) {
    QPointer<HistoryTasksBody> self(this);
    // The service outlives the dialog; the deletions go on when it closes.
    RecoveryService& service = shell_->api().service;
    qsizetype removed = 0;
    for (const QString& path : paths) {
        try {
            QCoro::Task<bool> deleting = service.deleteHistoryTask(path);
            // An answer of false counts the same as an exception: the task was not removed.
            if (co_await std::move(deleting)) ++removed;
        } catch (const std::exception&) {
            // Counted as not removed; the next one is tried.
        }
    }
    if (!self) co_return;
    // With three paths of which one fails, removed is 2, and 2 < 3 reloads the listing so that the
    // task that was not removed can show up again. The message comes after the reload, when the
    // list is up to date.
    if (removed < paths.size()) {
        QCoro::Task<> reloading = loadHistory();
        co_await std::move(reloading);
        if (!self) co_return;
        showMessage(text(Text::HistoryDeleteFailed, isChinese_));
    }
    if (onTasksChanged_) onTasksChanged_();
}

// Starts from an empty selection and follows the order of the list. Tasks without a path are
// skipped because the path is the key for every later action, and a path listed twice is ticked
// once.
void HistoryTasksBody::selectAll() {
    if (busy()) return;
    selected_.clear();
    for (const HistoryTaskInfo& task : tasks_) {
        if (!task.path.isEmpty() && !selected_.contains(task.path)) selected_.append(task.path);
    }
    refresh();
}

void HistoryTasksBody::selectNone() {
    if (busy()) return;
    selected_.clear();
    refresh();
}

// Collected in a separate list because selected_ is still being read for the test. With A, B and C
// listed and B ticked, the result is A and C.
void HistoryTasksBody::invertSelection() {
    if (busy()) return;
    QStringList inverted;
    for (const HistoryTaskInfo& task : tasks_) {
        if (!task.path.isEmpty() && !selected_.contains(task.path) &&
            !inverted.contains(task.path)) {
            inverted.append(task.path);
        }
    }
    selected_ = inverted;
    refresh();
}

// Reached from a click on the row and from its check box alike. The selection is what counts:
// refresh sets the box from it afterwards, so the two cannot drift apart.
void HistoryTasksBody::toggle(const QString& path) {
    if (busy()) return;
    if (selected_.contains(path)) {
        selected_.removeAll(path);
    } else {
        selected_.append(path);
    }
    refresh();
}

// The way out for the Close button, the frame's close control and Escape, refused while busy. The
// opening and loading paths call closeDialog directly.
void HistoryTasksBody::close() {
    if (!busy() && closeDialog) closeDialog();
}

// showHistoryDialog installs the body as a filter on the overlay. Escape is swallowed even while
// close() refuses, so the overlay never gets to act on it.
bool HistoryTasksBody::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        close();  // ignored while busy
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryTasksBody::showMessage(const QString& value) { showNotice(this, value); }

// Builds one row and records its controls in rows_, so that refresh can update them later. Ticks
// and enabled states are not set here; the refresh at the end of rebuild does that.
QWidget* HistoryTasksBody::buildRow(const HistoryTaskInfo& task, QWidget* parent) {
    // The handlers below capture this copy and not the task, because tasks_ can be replaced while
    // the row is still alive.
    const QString path = task.path;
    auto* row = new HistoryRow([this, path] { toggle(path); }, parent);
    row->setObjectName(QStringLiteral("history_row"));
    row->setProperty("path", path);
    row->setProperty("taskId", task.taskId);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 6, 4, 6);
    auto* box = new QCheckBox(row);
    box->setObjectName(QStringLiteral("history_check"));
    // Uses clicked, which only the user's action emits. setChecked in refresh emits toggled but
    // not clicked, so updating the box does not call toggle again.
    connect(box, &QCheckBox::clicked, this, [this, path](bool) { toggle(path); });
    line->addWidget(box);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    const QString titleText = !task.taskName.isEmpty() ? task.taskName : path;
    auto* title = new QLabel(row);
    title->setObjectName(QStringLiteral("history_title"));
    QFont font = title->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    title->setFont(font);
    // Cut to 420 pixels with an ellipsis so that a long name cannot widen the row; the tooltip
    // holds the full text.
    title->setText(QFontMetrics(font).elidedText(titleText, Qt::ElideRight, 420));
    title->setToolTip(titleText);
    texts->addWidget(title);
    if (isOpenInTaskTree(path)) {
        texts->addWidget(smallLabel(text(Text::HistoryOpenInTree, isChinese_),
                                    "history_open_in_tree", palette().color(QPalette::Highlight),
                                    row));
    }
    // An incompatible task can still be ticked and deleted. Only opening is closed to it: refresh
    // disables its button and loadableSelection leaves it out.
    if (!task.versionCompatible) {
        auto* cannot = smallLabel(text(Text::HistoryCannotLoad, isChinese_), "history_cannot_load",
                                  kErrorColour, row);
        cannot->setWordWrap(true);
        texts->addWidget(cannot);
    }
    line->addLayout(texts, 1);
    QPushButton* open = makeButton(text(Text::HistoryOpen, isChinese_), ButtonRole::Text, row);
    open->setObjectName(QStringLiteral("history_open"));
    connect(open, &QPushButton::clicked, this,
            [this, path] { startScreenTask(this, [this, path] { return openTask(path); }); });
    line->addWidget(open);
    // The last field is the spinner, null until refresh first needs one for this row.
    rows_.append({path, task.versionCompatible, box, open, nullptr});
    return row;
}

// Replaces the whole content from the current state. Loading comes before an error, an error
// before the list, and the empty text is shown only when none of these applies.
void HistoryTasksBody::rebuild() {
    const bool chinese = isChinese_;
    // These hold pointers into the old content, so they are cleared before it goes; refresh would
    // otherwise write to widgets that are due for deletion. The action buttons are not part of
    // this content and keep their pointers.
    rows_.clear();
    selectionButtons_.clear();
    countLabel_ = nullptr;
    if (shown_) {
        // Not deleted at once: a handler of one of its controls may be what runs now.
        shown_->hide();
        // Losing its parent also takes the old content out of content_, so the new one does not
        // share the space with it until the deletion happens.
        shown_->setParent(nullptr);
        shown_->deleteLater();
    }
    shown_ = new QWidget(this);
    shown_->setObjectName(QStringLiteral("history_content"));
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (loading_) {
        column->addStretch(1);
        column->addWidget(makeBusyIndicator(shown_), 0, Qt::AlignCenter);
        column->addStretch(1);
    } else if (errorText_) {
        auto* error = new QLabel(*errorText_, shown_);
        error->setObjectName(QStringLiteral("history_error"));
        error->setAlignment(Qt::AlignCenter);
        error->setWordWrap(true);
        colour(error, kErrorColour);
        column->addWidget(error, 1);
    } else if (!tasks_.isEmpty()) {
        auto* bar = new QHBoxLayout();
        const std::pair<Text, const char*> buttons[] = {
            {Text::HistorySelectAll, "history_select_all"},
            {Text::HistoryInvert, "history_invert"},
            {Text::HistorySelectNone, "history_select_none"}};
        for (const auto& [caption, name] : buttons) {
            QPushButton* button = makeButton(text(caption, chinese), ButtonRole::Text, shown_);
            button->setObjectName(QString::fromLatin1(name));
            selectionButtons_.append(button);
            const Text which = caption;
            connect(button, &QPushButton::clicked, this, [this, which] {
                if (which == Text::HistorySelectAll) selectAll();
                if (which == Text::HistoryInvert) invertSelection();
                if (which == Text::HistorySelectNone) selectNone();
            });
            bar->addWidget(button);
        }
        bar->addStretch(1);
        countLabel_ = new QLabel(shown_);
        countLabel_->setObjectName(QStringLiteral("history_count"));
        bar->addWidget(countLabel_);
        column->addLayout(bar);
        auto* scroll = new QScrollArea(shown_);
        scroll->setObjectName(QStringLiteral("history_list"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* list = new QWidget(scroll);
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        QPalette dividerPalette = list->palette();
        // A plain horizontal line is drawn in the WindowText role, so that role is given the
        // softer Midlight colour.
        dividerPalette.setColor(QPalette::WindowText, dividerPalette.color(QPalette::Midlight));
        for (qsizetype i = 0; i < tasks_.size(); ++i) {
            // A line goes above each row but the first, so three tasks get two lines.
            if (i > 0) {
                auto* divider = new QFrame(list);
                divider->setFrameShape(QFrame::HLine);
                divider->setFrameShadow(QFrame::Plain);
                divider->setPalette(dividerPalette);
                rows->addWidget(divider);
            }
            rows->addWidget(buildRow(tasks_[i], list));
        }
        // Takes up the spare height, which keeps the rows of a short list together at the top.
        rows->addStretch(1);
        scroll->setWidget(list);
        column->addWidget(scroll, 1);
    } else {
        auto* empty = new QLabel(text(Text::HistoryEmpty, chinese), shown_);
        empty->setObjectName(QStringLiteral("history_empty"));
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty, 1);
    }
    content_->addWidget(shown_);
    // The new widgets still have default states; this sets ticks, enabled states and the count
    // from the fields.
    refresh();
}

// Brings the existing widgets in line with the state without replacing any, so a row's own handler
// can call it. To be called after each change to the selection or to openingPath_.
void HistoryTasksBody::refresh() {
    const bool busyNow = busy();
    for (Row& row : rows_) {
        row.box->setChecked(selected_.contains(row.path));
        row.box->setEnabled(!busyNow);
        const bool opening = openingPath_ && *openingPath_ == row.path;
        if (opening && !row.spinner) {
            // Made for the one row being opened only: a list of thousands keeps none.
            auto* spinner = new QProgressBar(row.open->parentWidget());
            spinner->setObjectName(QStringLiteral("history_opening"));
            // Equal minimum and maximum make the bar a busy indicator that shows no amount.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(20, 20);
            // The cast holds because buildRow gives each row a QHBoxLayout and puts the open
            // button directly into it. A different row layout would have to change this line too.
            auto* line = static_cast<QHBoxLayout*>(row.open->parentWidget()->layout());
            // Inserted at the index of the open button, so the spinner appears in the place the
            // button leaves when it is hidden below.
            line->insertWidget(line->indexOf(row.open), spinner);
            row.spinner = spinner;
        }
        // After a failed open the spinner is only hidden, and a second try on the same row uses it
        // again.
        if (row.spinner) row.spinner->setVisible(opening);
        row.open->setVisible(!opening);
        row.open->setEnabled(!busyNow && row.compatible);
    }
    for (QPushButton* button : selectionButtons_) button->setEnabled(!busyNow);
    if (countLabel_) {
        countLabel_->setText(historyCountText(selected_.size(), tasks_.size(), isChinese_));
    }
    // The three action buttons are set from outside by showHistoryDialog, so each is checked for
    // null first.
    if (deleteButton_) deleteButton_->setEnabled(!busyNow && !selected_.isEmpty());
    if (closeButton_) closeButton_->setEnabled(!busyNow);
    // Loading needs at least one ticked task that is compatible, while deleting needs only a tick.
    if (loadButton_) loadButton_->setEnabled(!busyNow && !loadableSelection().isEmpty());
    // The frame's own close control is switched off as well. It is found by name, and without a
    // frame or such a control this step is passed over.
    if (auto* frame = qobject_cast<DialogFrame*>(parentWidget())) {
        if (auto* close = frame->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
            close->setEnabled(!busyNow);
        }
    }
    emit changed();
}

// Runs the dialog from start to end, including what afterClose continues with once it has closed.
// It does nothing when the main window is not shown.
QCoro::Task<> showHistoryDialog(ShellHandlePtr shell, QStringList openTaskDbPaths,
                                std::function<void()> onTasksChanged) {
    if (!shell->shown()) co_return;
    const bool chinese = shell->chinese();
    // Escape is the body's: it closes only while nothing is being opened.
    auto* overlay = new DialogOverlay(shell->dialogHost(), {false, false});
    // The overlay may be gone by the time the body asks to close, and the guarded pointer then
    // turns the call into nothing.
    QPointer<DialogOverlay> guard(overlay);
    auto* body =
        new HistoryTasksBody(shell, chinese, std::move(openTaskDbPaths), std::move(onTasksChanged));
    QPointer<HistoryTasksBody> bodyGuard(body);
    body->closeDialog = [guard] {
        if (guard) guard->finish(false);
    };
    // Sends the overlay's key events through the body's eventFilter, which handles Escape.
    overlay->installEventFilter(body);
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QPushButton* remove =
        makeButton(text(Text::HistoryDeleteSelected, chinese), ButtonRole::Outlined, actions);
    remove->setObjectName(QStringLiteral("history_delete"));
    remove->setStyleSheet(
        QStringLiteral("QPushButton { color: #D32F2F; border: 1px solid "
                       "rgba(211, 47, 47, 153); }"));
    QPushButton* close = makeButton(text(Text::AboutClose, chinese), ButtonRole::Text, actions);
    close->setObjectName(QStringLiteral("history_close"));
    QPushButton* load =
        makeButton(text(Text::HistoryLoadSelected, chinese), ButtonRole::Filled, actions);
    load->setObjectName(QStringLiteral("history_load"));
    row->addWidget(remove);
    row->addStretch(1);
    row->addWidget(close);
    row->addWidget(load);
    actions->setMinimumWidth(560);
    QObject::connect(remove, &QPushButton::clicked, body,
                     [body] { startScreenTask(body, [body] { return body->deleteSelected(); }); });
    QObject::connect(close, &QPushButton::clicked, body, [body] { body->close(); });
    QObject::connect(load, &QPushButton::clicked, body,
                     [body] { startScreenTask(body, [body] { return body->loadSelected(); }); });
    // Set before the rebuild below, whose refresh gives the buttons their first enabled state.
    body->deleteButton_ = remove;
    body->closeButton_ = close;
    body->loadButton_ = load;
    DialogFrameLayout layout;
    layout.width = 600;
    layout.height = 560;
    layout.title = text(Text::HistoryTitle, chinese);
    layout.body = body;
    layout.actions = {actions};
    // The frame's close control takes the same path as the Close button, so it is refused while
    // busy too.
    layout.onClose = [bodyGuard] {
        if (bodyGuard) bodyGuard->close();
    };
    overlay->setFrame(new DialogFrame(std::move(layout)));
    body->rebuild();
    // exec is called before the loading starts and awaited after it, so the dialog is already up
    // while the listing is fetched.
    QCoro::Task<bool> showing = overlay->exec();
    startScreenTask(body, [body] { return body->loadHistory(); });
    co_await std::move(showing);
    // The dialog is gone; what it handed over goes on from the main window.
    std::function<QCoro::Task<>()> after = bodyGuard ? bodyGuard->afterClose : nullptr;
    if (!after) co_return;
    QCoro::Task<> continuing = after();
    co_await std::move(continuing);
}

}  // namespace varnholt::ui
