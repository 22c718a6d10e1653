/*
 * Shows past tasks in a dialog where they can be ticked, opened, loaded or deleted.
 * showHistoryDialog() builds the overlay, body and buttons, starts the listing, waits for the
 * close and then runs what the body left in `afterClose`. The body owns the state (listed tasks,
 * ticks, the path being opened); the model and the delegate keep no copy and look each row up
 * there by its path. A change of ticks or of the busy state ends in refresh(), a change of the
 * list in rebuild(). While a task is being opened the body is busy and refuses ticking, loading,
 * deleting and closing by the user.
 */
#include "ui/screens/history/history_tasks_dialog.h"

#include "ui/bridge/ui_paths.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

// The Delete button's style sheet in showHistoryDialog() spells out the same red as text, so
// change both together.
const QColor kErrorColour(0xD3, 0x2F, 0x2F);

// The key form of `openPaths_`. Stored paths and looked-up paths must both pass through here, so
// that two spellings that differ only in case count as the same task.
QString lowerNormalised(const QString& path) { return normalisePath(path).toLower(); }

void colour(QWidget* widget, const QColor& value) {
    QPalette palette = widget->palette();
    // WindowText is the palette role a QLabel draws its text with; the other roles keep their
    // values.
    palette.setColor(QPalette::WindowText, value);
    widget->setPalette(palette);
}

// The list's rows: painted, never one widget per task (the list may hold thousands). A click
// on a row toggles its tick; one on its Open area opens the task.
class HistoryListModel : public QAbstractListModel {
  public:
    // Owned by the body, so that it goes with the dialog.
    explicit HistoryListModel(HistoryTasksBody* body) : QAbstractListModel(body), body_(body) {}
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(body_->tasks().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Rows are read live from the body, so an index made before the list shrank can point past
        // its end; it gets an empty value instead of a bad access.
        if (!index.isValid() || index.row() >= body_->tasks().size()) return {};
        const HistoryTaskInfo& task = body_->tasks()[index.row()];
        if (role == Qt::DisplayRole) return task.taskName.isEmpty() ? task.path : task.taskName;
        if (role == Qt::UserRole) return task.path;
        return {};
    }
    void changedAll() {
        // With no rows the last index would be row -1, so nothing is emitted for an empty list.
        if (rowCount({}) > 0) emit dataChanged(index(0), index(rowCount({}) - 1));
    }
    void reset() {
        // There are no stored rows to replace here. The reset only makes attached views drop their
        // old indexes and ask for the row count again.
        beginResetModel();
        endResetModel();
    }

  private:
    const HistoryTasksBody* body_;
};

QFont sizedFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Draws a row from the body's RowView and turns mouse releases into toggle() or openTask().
// Painting and clicking both take the Open area from openRect(), so the drawn area and the one
// that reacts cannot drift apart.
class HistoryRowDelegate : public QStyledItemDelegate {
  public:
    HistoryRowDelegate(HistoryTasksBody* body, bool isChinese)
        : QStyledItemDelegate(body), body_(body), isChinese_(isChinese) {}

    static constexpr int kPad = 8;
    static constexpr int kTitle = 20;
    static constexpr int kTag = 16;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const std::optional<HistoryTasksBody::RowView> row = body_->rowView(pathOf(index));
        // Must add up to the same lines that paint() draws. A plain row needs 8 + 8 + 20 = 36 and
        // is raised to 44, one tag line gives 52, and both give 68.
        int height = kPad * 2 + kTitle;
        if (row && row->openInTree) height += kTag;
        if (row && row->cannotLoad) height += kTag;
        return {option.rect.width(), std::max(height, 44)};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const std::optional<HistoryTasksBody::RowView> row = body_->rowView(pathOf(index));
        // The view may still ask for a row whose task has left the list; nothing is drawn for it.
        if (!row) return;
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        const QPalette& palette = option.palette;
        const QRect r = option.rect;
        painter->save();
        QStyleOptionButton box;
        box.rect = checkRect(r);
        box.state = (row->ticked ? QStyle::State_On : QStyle::State_Off);
        if (row->tickEnabled) box.state |= QStyle::State_Enabled;
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);
        const QRect open = openRect(r, option.font);
        // In a row that starts at x = 0 the tick box covers 6 to 21, so the text starts at 31. It
        // ends 8 pixels before the Open area, and longer titles are elided to that width.
        const int left = box.rect.right() + 10;
        const int width = open.left() - 8 - left;
        int y = r.top() + kPad;
        const QFont title = sizedFont(option.font, 13, QFont::Medium);
        painter->setFont(title);
        painter->setPen(palette.color(QPalette::Text));
        painter->drawText(QRect(left, y, width, kTitle), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(title).elidedText(row->title, Qt::ElideRight, width));
        y += kTitle;
        const QFont small = sizedFont(option.font, 11);
        painter->setFont(small);
        if (row->openInTree) {
            painter->setPen(palette.color(QPalette::Highlight));
            painter->drawText(QRect(left, y, width, kTag), Qt::AlignLeft | Qt::AlignVCenter,
                              text(Text::HistoryOpenInTree, isChinese_));
            y += kTag;
        }
        if (row->cannotLoad) {
            painter->setPen(kErrorColour);
            painter->drawText(
                QRect(left, y, width, kTag), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(small).elidedText(text(Text::HistoryCannotLoad, isChinese_),
                                               Qt::ElideRight, width));
        }
        if (row->opening) {
            const QRect spin(open.center().x() - 10, open.center().y() - 10, 20, 20);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(palette.color(QPalette::Highlight), 2));
            // Qt counts arc angles in sixteenths of a degree, from three o'clock and
            // counter-clockwise. This starts at twelve o'clock and runs 270 degrees clockwise,
            // which leaves the upper left quarter open.
            painter->drawArc(spin.adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
        } else {
            painter->setFont(option.font);
            painter->setPen(row->openEnabled
                                ? palette.color(QPalette::Highlight)
                                : palette.color(QPalette::Mid));
            painter->drawText(open, Qt::AlignCenter, text(Text::HistoryOpen, isChinese_));
        }
        // The separator goes between rows, so the last row has none.
        if (index.row() + 1 < index.model()->rowCount()) {
            painter->setPen(palette.color(QPalette::Midlight));
            painter->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
        }
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() == QEvent::MouseButtonPress ||
            event->type() == QEvent::MouseButtonDblClick) {
            return true;  // no selection, no edit
        }
        if (event->type() != QEvent::MouseButtonRelease) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons, and clicks made while a task is being opened, are consumed without
        // effect.
        if (mouse->button() != Qt::LeftButton || body_->busy()) return true;
        const QString path = pathOf(index);
        const std::optional<HistoryTasksBody::RowView> row = body_->rowView(path);
        if (!row) return true;
        // The Open area is tested before the tick. A click on a disabled Open therefore does
        // nothing, rather than ticking the row by surprise.
        if (openRect(option.rect, option.font).contains(mouse->position().toPoint())) {
            if (row->openEnabled) {
                HistoryTasksBody* body = body_;
                startScreenTask(body, [body, path] { return body->openTask(path); });
            }
            return true;
        }
        body_->toggle(path);
        return true;
    }

    // Tick box, title and Open area share one centre line, 18 pixels below the row's top: 10 + 16
    // / 2, 8 + 20 / 2 and 4 + 28 / 2. Move one and the others must follow.
    static QRect checkRect(const QRect& row) {
        return {row.left() + 6, row.top() + kPad + 2, 16, 16};
    }
    QRect openRect(const QRect& row, const QFont& font) const {
        // The width follows the caption in the current language and font, with 24 pixels added
        // that the centred text splits into 12 on each side.
        const int width =
            QFontMetrics(font).horizontalAdvance(text(Text::HistoryOpen, isChinese_)) + 24;
        return {row.right() - 8 - width, row.top() + kPad - 4, width, 28};
    }

  private:
    static QString pathOf(const QModelIndex& index) { return index.data(Qt::UserRole).toString(); }
    HistoryTasksBody* body_;
    bool isChinese_;
};

// An open's answer as a copy that a coroutine may keep.
QString lowerStatus(const QVariantMap& result) {
    // A missing status gives an empty string, which matches none of the compared states.
    return result.value(QStringLiteral("status")).toString().toLower();
}

}  // namespace

std::optional<RecoveryProgressOptions> historyFollowUpOptions(
    const std::optional<QVariantMap>& result) {
    if (!result || result->value(QStringLiteral("session_id")).toString().isEmpty()) {
        return std::nullopt;
    }
    const QString status = lowerStatus(*result);
    const bool restored = result->value(QStringLiteral("restored")).toBool();
    // Only a restored task ends here. One that reports "finished" without "restored" still gets
    // the dialog, and it opens at the scope selection.
    if (restored && status == u"finished") return std::nullopt;
    RecoveryProgressOptions options;
    options.showPercentages = true;
    // A task still at work polls first; every other one opens its scope selection at once.
    options.startAtScopeSelection =
        !(restored && (status == u"scan_ready" || status == u"recovering"));
    options.discardOnCancel = false;
    return options;
}

QCoro::Task<> showHistoryFollowUp(QWidget* context, RecoveryApi& api, bool isChinese,
                                  std::optional<QVariantMap> result) {
    const std::optional<RecoveryProgressOptions> options = historyFollowUpOptions(result);
    // Empty options also cover a missing result, so `result` can be dereferenced below without a
    // check of its own.
    if (!options || !context) co_return;
    QCoro::Task<> following = showRecoveryProgressDialog(
        context, api, isChinese, result->value(QStringLiteral("session_id")).toString(), *options);
    co_await std::move(following);
}

HistoryTasksBody::HistoryTasksBody(ShellHandlePtr shell, bool isChinese,
                                   QStringList openTaskDbPaths,
                                   std::function<void()> onTasksChanged)
    : shell_(std::move(shell)), isChinese_(isChinese), onTasksChanged_(std::move(onTasksChanged)) {
    setObjectName(QStringLiteral("history_dialog"));
    // Empty paths are left out, as isOpenInTaskTree() answers false for them anyway. The content
    // is not built here: rebuild() has to follow once the dialog's buttons are known.
    for (const QString& path : openTaskDbPaths) {
        if (!path.isEmpty()) openPaths_.insert(lowerNormalised(path));
    }
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
}

bool HistoryTasksBody::isOpenInTaskTree(const QString& path) const {
    return !path.isEmpty() && openPaths_.contains(lowerNormalised(path));
}

QStringList HistoryTasksBody::loadableSelection() const {
    QStringList loadable;
    // The outer loop runs over the ticks, which keeps the tick order. The break adds a path once
    // even if two listed tasks share it.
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

QCoro::Task<> HistoryTasksBody::loadHistory() {
    // The body can be destroyed while the listing is awaited. The pointer then turns null, and it
    // must be checked after the await, in the catch block too, before a member is touched.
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
        // After a reload, ticks of tasks that are no longer listed are dropped, so that the count
        // and the Load and Delete actions do not work on vanished paths. Ticks that stay keep
        // their order.
        selected_.removeIf([&paths](const QString& path) { return !paths.contains(path); });
    } catch (const std::exception& error) {
        if (!self) co_return;
        loading_ = false;
        // The earlier tasks and ticks stay in memory, but rebuild() puts the error first and shows
        // it in place of the list.
        errorText_ = errorTextForDisplay(error, isChinese_);
    }
    rebuild();
}

QCoro::Task<> HistoryTasksBody::openTask(QString path) {
    if (busy()) co_return;
    QPointer<HistoryTasksBody> self(this);
    // From here busy() is true, until the path is reset. The refresh() that follows disables the
    // controls and draws the progress arc in this row.
    openingPath_ = path;
    refresh();
    try {
        QCoro::Task<std::optional<QVariantMap>> opening = shell_->api().openHistoryTask(path);
        std::optional<QVariantMap> result = co_await std::move(opening);
        if (!self) co_return;
        ShellHandlePtr shell = shell_;
        std::function<void()> changed = onTasksChanged_;
        const bool chinese = isChinese_;
        // Runs after the dialog closed, so it captures copies of what it needs and not the body.
        // The callback runs before the follow-up and, if the shell is still shown, once more after
        // it.
        afterClose = [shell, changed, chinese, result]() -> QCoro::Task<> {
            if (!shell->shown()) co_return;
            if (changed) changed();
            QCoro::Task<> following =
                showHistoryFollowUp(shell->dialogHost(), shell->api(), chinese, result);
            co_await std::move(following);
            if (shell->shown() && changed) changed();
        };
        openingPath_.reset();
        // `afterClose` has to be set by now, because showHistoryDialog() reads it as soon as the
        // close ends its wait.
        if (closeDialog) closeDialog();
        co_return;
    } catch (const std::exception& error) {
        if (self) showMessage(errorTextForDisplay(error, isChinese_));
    }
    if (!self) co_return;
    // Reached only after a failed open: the dialog stays, and its controls are enabled again with
    // the ticks unchanged.
    openingPath_.reset();
    refresh();
}

QCoro::Task<> HistoryTasksBody::loadSelected() {
    if (busy()) co_return;
    // A fixed copy in tick order. Ticked tasks of an incompatible version are skipped silently; if
    // no other is ticked, the user gets the "select first" notice.
    const QStringList paths = loadableSelection();
    if (paths.isEmpty()) {
        showMessage(text(Text::HistorySelectFirst, isChinese_));
        co_return;
    }
    ShellHandlePtr shell = shell_;
    std::function<void()> changed = onTasksChanged_;
    const bool chinese = isChinese_;
    // Nothing is opened while the dialog is up; this only prepares the work and closes. The tasks
    // are then taken one at a time, each follow-up dialog ending before the next task is opened.
    afterClose = [shell, changed, chinese, paths]() -> QCoro::Task<> {
        if (changed) changed();
        for (const QString& path : paths) {
            if (!shell->shown()) co_return;
            try {
                QCoro::Task<std::optional<QVariantMap>> opening =
                    shell->api().openHistoryTask(path);
                const std::optional<QVariantMap> result = co_await std::move(opening);
                // The shell is checked before each open and again after it, as it may go away
                // during either wait. Leaving here also skips the remaining tasks.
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

QCoro::Task<> HistoryTasksBody::deleteSelected() {
    if (busy()) co_return;
    QPointer<HistoryTasksBody> self(this);
    if (selected_.isEmpty()) {
        showMessage(text(Text::HistorySelectFirst, isChinese_));
        co_return;
    }
    QStringList deletable;
    for (const QString& path : selected_) {
        // Tasks that are open in the task list are never deleted. They keep their ticks and only
        // show up as a number in the closing notice.
        if (!isOpenInTaskTree(path)) deletable.append(path);
    }
    if (deletable.isEmpty()) {
        showMessage(text(Text::HistoryAllOpen, isChinese_));
        co_return;
    }
    const qsizetype ticked = selected_.size();
    QCoro::Task<bool> asking =
        confirmAction(this, isChinese_, text(Text::HistoryConfirmTitle, isChinese_),
                      historyDeleteMessage(deletable.size(), isChinese_),
                      text(Text::HistoryDeleteConfirm, isChinese_), ConfirmOptions{true, false});
    const bool confirmed = co_await std::move(asking);
    // The question is awaited, so the body may be gone by the time it is answered.
    if (!confirmed || !self) co_return;
    const QSet<QString> gone(deletable.begin(), deletable.end());
    // The rows vanish before the service has deleted anything, so that the list reacts at once.
    // deleteTasks() reloads the list if some deletion does not succeed.
    tasks_.removeIf([&gone](const HistoryTaskInfo& task) { return gone.contains(task.path); });
    selected_.removeIf([&gone](const QString& path) { return gone.contains(path); });
    rebuild();
    if (onTasksChanged_) onTasksChanged_();
    // The difference is the number of open tasks left alone: with 5 ticked and 2 of them open, 3
    // are deleted and 2 is passed on.
    showMessage(historyDeletedText(ticked - deletable.size(), isChinese_));
    startScreenTask(this, [self, deletable]() -> QCoro::Task<> {
        if (self) return self->deleteTasks(deletable);
        // A task has to be returned even when the body is gone, so this makes one that ends at
        // once. The lambda captures nothing, so its coroutine needs nothing from the temporary
        // closure.
        return []() -> QCoro::Task<> { co_return; }();
    });
}

QCoro::Task<> HistoryTasksBody::deleteTasks(QStringList paths) {
    QPointer<HistoryTasksBody> self(this);
    // The service outlives the dialog; the deletions go on when it closes.
    RecoveryService& service = shell_->api().service;
    qsizetype removed = 0;
    // One deletion at a time. The loop uses only locals and the service reference taken before the
    // first wait, so it needs no live body; members are used again only after the check below it.
    for (const QString& path : paths) {
        try {
            QCoro::Task<bool> deleting = service.deleteHistoryTask(path);
            if (co_await std::move(deleting)) ++removed;
        } catch (const std::exception&) {
            // Counted as not removed; the next one is tried.
        }
    }
    if (!self) co_return;
    // Of 3 paths, one refused and one that throws leave `removed` at 1, so the list is fetched
    // again and tasks that still exist reappear, without their ticks.
    if (removed < paths.size()) {
        QCoro::Task<> reloading = loadHistory();
        co_await std::move(reloading);
        if (!self) co_return;
        showMessage(text(Text::HistoryDeleteFailed, isChinese_));
    }
    // The callback already ran when the rows were removed; this second call comes when the service
    // has answered for every path.
    if (onTasksChanged_) onTasksChanged_();
}

void HistoryTasksBody::selectAll() {
    if (busy()) return;
    selected_.clear();
    for (const HistoryTaskInfo& task : tasks_) {
        // Rebuilds the ticks in list order and forgets the order in which they were made. Tasks
        // without a path cannot be ticked this way, and a repeated path counts once.
        if (!task.path.isEmpty() && !selected_.contains(task.path)) selected_.append(task.path);
    }
    refresh();
}

void HistoryTasksBody::selectNone() {
    if (busy()) return;
    selected_.clear();
    refresh();
}

void HistoryTasksBody::invertSelection() {
    if (busy()) return;
    // Collected in a separate list because `selected_` is still being read. With A, B and C listed
    // and B ticked, the result is A, C in list order.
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

void HistoryTasksBody::toggle(const QString& path) {
    if (busy()) return;
    if (selected_.contains(path)) {
        selected_.removeAll(path);
    } else {
        // A new tick goes to the end, so unticking a task and ticking it again moves it to the
        // last place in the loading order.
        selected_.append(path);
    }
    refresh();
}

void HistoryTasksBody::close() {
    // The way out for Escape, the Close button and the frame's own close control. openTask() and
    // loadSelected() call `closeDialog` directly, after they have set `afterClose`.
    if (!busy() && closeDialog) closeDialog();
}

bool HistoryTasksBody::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the overlay by showHistoryDialog(). Escape is consumed even when close()
    // refuses, so it does not travel on to the overlay.
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        close();  // ignored while busy
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryTasksBody::showMessage(const QString& value) { showNotice(this, value); }

std::optional<HistoryTasksBody::RowView> HistoryTasksBody::rowView(const QString& path) const {
    for (const HistoryTaskInfo& task : tasks_) {
        if (task.path != path) continue;
        RowView row;
        row.title = task.taskName.isEmpty() ? task.path : task.taskName;
        row.ticked = selected_.contains(path);
        row.tickEnabled = !busy();
        // Every row loses its tick and Open while one task is being opened, but only the row with
        // this path shows the progress arc.
        row.opening = openingPath_ && *openingPath_ == path;
        row.openEnabled = !busy() && task.versionCompatible;
        row.openInTree = isOpenInTaskTree(path);
        row.cannotLoad = !task.versionCompatible;
        return row;
    }
    return std::nullopt;
}

QRect HistoryTasksBody::rowRect(const QString& path) const {
    // There is no view while the body shows the busy indicator, an error or the empty text, so
    // callers get an empty rectangle then.
    if (!model_ || !view_) return {};
    for (int i = 0; i < model_->rowCount({}); ++i) {
        const QModelIndex index = model_->index(i, 0);
        if (index.data(Qt::UserRole).toString() == path) return view_->visualRect(index);
    }
    return {};
}

QRect HistoryTasksBody::openButtonRect(const QString& path) const {
    const QRect row = rowRect(path);
    if (row.isNull() || !delegate_) return {};
    // The cast holds because rebuild() is the only place that sets `delegate_`, and it makes a
    // HistoryRowDelegate.
    return static_cast<HistoryRowDelegate*>(delegate_)->openRect(row, view_->font());
}

QRect HistoryTasksBody::checkBoxRect(const QString& path) const {
    const QRect row = rowRect(path);
    return row.isNull() ? QRect() : HistoryRowDelegate::checkRect(row);
}

void HistoryTasksBody::rebuild() {
    const bool chinese = isChinese_;
    // The view, the buttons and the label belong to the old content, which is about to go.
    // Clearing the pointers first keeps refresh() and rowRect() from using widgets that are
    // waiting for deletion.
    view_ = nullptr;
    selectionButtons_.clear();
    countLabel_ = nullptr;
    if (shown_) {
        // Not deleted at once: a handler of one of its controls may be what runs now.
        shown_->hide();
        shown_->setParent(nullptr);
        shown_->deleteLater();
    }
    shown_ = new QWidget(this);
    shown_->setObjectName(QStringLiteral("history_content"));
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The order of the branches matters: loading hides an earlier error, and an error hides tasks
    // kept from an earlier listing.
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
        // Model and delegate are children of the body, not of the content, so they are made once
        // and serve each new view.
        if (!model_) model_ = new HistoryListModel(this);
        if (!delegate_) delegate_ = new HistoryRowDelegate(this, isChinese_);
        view_ = new QListView(shown_);
        view_->setObjectName(QStringLiteral("history_list"));
        view_->setFrameShape(QFrame::NoFrame);
        view_->setSelectionMode(QAbstractItemView::NoSelection);
        view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view_->setFocusPolicy(Qt::NoFocus);
        view_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view_->setItemDelegate(delegate_);
        static_cast<HistoryListModel*>(model_)->reset();
        view_->setModel(model_);
        QWidget* scroll = view_;
        column->addWidget(scroll, 1);
    } else {
        auto* empty = new QLabel(text(Text::HistoryEmpty, chinese), shown_);
        empty->setObjectName(QStringLiteral("history_empty"));
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty, 1);
    }
    content_->addWidget(shown_);
    refresh();
}

void HistoryTasksBody::refresh() {
    const bool busyNow = busy();
    // The rows are painted from the body's state, so announcing them all as changed is enough to
    // redraw ticks, tags and the progress arc.
    if (model_) static_cast<HistoryListModel*>(model_)->changedAll();
    for (QPushButton* button : selectionButtons_) button->setEnabled(!busyNow);
    if (countLabel_) {
        countLabel_->setText(historyCountText(selected_.size(), tasks_.size(), isChinese_));
    }
    // The three action buttons are set by showHistoryDialog() and are null before that. Delete
    // needs a tick; Load needs a ticked task that can be loaded, so ticking only incompatible ones
    // leaves it disabled.
    if (deleteButton_) deleteButton_->setEnabled(!busyNow && !selected_.isEmpty());
    if (closeButton_) closeButton_->setEnabled(!busyNow);
    if (loadButton_) loadButton_->setEnabled(!busyNow && !loadableSelection().isEmpty());
    if (auto* frame = qobject_cast<DialogFrame*>(parentWidget())) {
        if (auto* close = frame->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
            close->setEnabled(!busyNow);
        }
    }
    emit changed();
}

QCoro::Task<> showHistoryDialog(ShellHandlePtr shell, QStringList openTaskDbPaths,
                                std::function<void()> onTasksChanged) {
    if (!shell->shown()) co_return;
    const bool chinese = shell->chinese();
    // Escape is the body's: it closes only while nothing is being opened.
    auto* overlay = new DialogOverlay(shell->dialogHost(), {false, false});
    QPointer<DialogOverlay> guard(overlay);
    auto* body =
        new HistoryTasksBody(shell, chinese, std::move(openTaskDbPaths), std::move(onTasksChanged));
    QPointer<HistoryTasksBody> bodyGuard(body);
    // The guard makes a late call harmless once the overlay is gone. The value given to finish()
    // carries no meaning here, as the result of the wait is not used.
    body->closeDialog = [guard] {
        if (guard) guard->finish(false);
    };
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
    // Handed over before rebuild() below, whose refresh() then sets their first enabled state.
    body->deleteButton_ = remove;
    body->closeButton_ = close;
    body->loadButton_ = load;
    DialogFrameLayout layout;
    layout.width = 600;
    layout.height = 560;
    layout.title = text(Text::HistoryTitle, chinese);
    layout.body = body;
    layout.actions = {actions};
    layout.onClose = [bodyGuard] {
        if (bodyGuard) bodyGuard->close();
    };
    overlay->setFrame(new DialogFrame(std::move(layout)));
    body->rebuild();
    // The task starts running when it is made and is awaited only further down. Awaiting it here
    // would hold back the listing until the dialog had closed.
    QCoro::Task<bool> showing = overlay->exec();
    startScreenTask(body, [body] { return body->loadHistory(); });
    co_await std::move(showing);
    // The dialog is gone; what it handed over goes on from the main window.
    std::function<QCoro::Task<>()> after = bodyGuard ? bodyGuard->afterClose : nullptr;
    // A plain close leaves `afterClose` empty, and the flow ends here. Only a successful open or a
    // load of ticked tasks sets it.
    if (!after) co_return;
    // `after` must live until this wait ends: the coroutine reads its captures from the function
    // object, so a temporary would leave them dangling after the first suspension.
    QCoro::Task<> continuing = after();
    co_await std::move(continuing);
}

}  // namespace varnholt::ui
