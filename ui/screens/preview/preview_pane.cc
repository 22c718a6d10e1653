/*
 * Loads one table's page in a coroutine, filters and sorts it in memory, and shows the result in
 * one of three stacked views. A new table id starts a load that fills page_. The filter and sort
 * dialogs lead to recomputeView, which derives viewPage_ from page_, and refresh then turns the
 * current state into visible widgets. The load generation ties answers and dialog results to the
 * table they were asked for. Font sizes follow the width of the top-level window, which the pane
 * watches through an event filter.
 */
#include "ui/screens/preview/preview_pane.h"

#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/kit/width_steps.h"
#include "ui/screens/preview/preview_grid.h"
#include "ui/screens/preview/preview_values.h"
#include "ui/service/recovery_api.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

namespace varnholt::ui {

// A row that lacks the filter or sort column takes part with an absent value, which ranks below
// the others. Values 10, 9 and absent therefore sort to absent, 9, 10 ascending and to 10, 9,
// absent descending.
QList<QJsonObject> previewViewRows(const PreviewPage& page,
                                   const std::optional<PreviewFilter>& filter,
                                   const std::optional<PreviewSort>& sort) {
    QList<QJsonObject> rows;
    rows.reserve(page.rows.size());
    for (const QJsonObject& row : page.rows) {
        if (filter &&
            !matchesFilter(previewValueOf(row, filter->column), filter->condition, filter->value)) {
            continue;
        }
        rows.append(row);
    }
    if (!sort) return rows;
    // Each value is read once; the merge sort then only compares the keys.
    QList<PreviewKey> keys;
    keys.reserve(rows.size());
    // Only indexes are moved during the sort. The rows and keys stay in place, so keys[i] keeps
    // belonging to rows[i].
    QList<qsizetype> order;
    order.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        keys.append(previewKeyOf(previewValueOf(rows[i], sort->column)));
        order.append(i);
    }
    const bool ascending = sort->ascending;
    // Negating the comparison, instead of reversing the finished list, leaves equal rows in loaded
    // order in both directions. With A=1, B=1, C=2, descending gives C, A, B.
    mergeSortIndexes(order, [&keys, ascending](qsizetype a, qsizetype b) {
        const int c = comparePreviewKeys(keys[a], keys[b]);
        return ascending ? c : -c;
    });
    QList<QJsonObject> sorted;
    sorted.reserve(rows.size());
    for (qsizetype i : order) sorted.append(rows[i]);
    return sorted;
}

TablePreviewPane::TablePreviewPane(ApiSource api, QWidget* parent)
    : QWidget(parent), api_(std::move(api)) {
    setObjectName(QStringLiteral("preview_pane"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The order in which views are added fixes their indexes, and refresh() selects by number: 0
    // is the placeholder, 1 the busy indicator, 2 the content.
    states_ = new QStackedWidget(this);
    outer->addWidget(states_);

    auto* placeholderView = new QWidget(states_);
    placeholderView->setObjectName(QStringLiteral("preview_placeholder_view"));
    auto* placeholderColumn = new QVBoxLayout(placeholderView);
    placeholderColumn->addStretch(1);
    placeholderIcon_ = new QLabel(placeholderView);
    placeholderIcon_->setAlignment(Qt::AlignCenter);
    placeholderIcon_->setPixmap(
        style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(64, 64));
    placeholderColumn->addWidget(placeholderIcon_);
    placeholder_ = new QLabel(placeholderView);
    placeholder_->setObjectName(QStringLiteral("preview_placeholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholderColumn->addWidget(placeholder_);
    placeholderColumn->addStretch(1);
    states_->addWidget(placeholderView);

    loadingView_ = new QWidget(states_);
    loadingView_->setObjectName(QStringLiteral("preview_loading"));
    auto* loadingColumn = new QVBoxLayout(loadingView_);
    loadingColumn->addStretch(1);
    loadingColumn->addWidget(makeBusyIndicator(loadingView_), 0, Qt::AlignCenter);
    loadingColumn->addStretch(1);
    states_->addWidget(loadingView_);

    content_ = new QWidget(states_);
    content_->setObjectName(QStringLiteral("preview_content"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toolbar = new QWidget(content_);
    toolbar->setObjectName(QStringLiteral("preview_toolbar"));
    toolbar->setFixedHeight(48);
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(12, 0, 12, 0);
    tools->setSpacing(8);
    name_ = new QLabel(toolbar);
    name_->setObjectName(QStringLiteral("preview_table_name"));
    // QLabel would otherwise guess the format and could render a table name that contains tags as
    // rich text.
    name_->setTextFormat(Qt::PlainText);
    tools->addWidget(name_);
    tools->addStretch(1);
    filterButton_ = makeButton(QString(), ButtonRole::Text, toolbar);
    filterButton_->setObjectName(QStringLiteral("preview_filter"));
    sortButton_ = makeButton(QString(), ButtonRole::Text, toolbar);
    sortButton_->setObjectName(QStringLiteral("preview_sort"));
    backButton_ = makeButton(QString(), ButtonRole::Text, toolbar);
    backButton_->setObjectName(QStringLiteral("preview_back"));
    tools->addWidget(filterButton_);
    tools->addWidget(sortButton_);
    tools->addWidget(backButton_);
    column->addWidget(toolbar);
    area_ = new QStackedWidget(content_);
    area_->setObjectName(QStringLiteral("preview_area"));
    grid_ = new TableDataGrid(area_);
    area_->addWidget(grid_);
    empty_ = new QLabel(area_);
    empty_->setObjectName(QStringLiteral("preview_empty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    area_->addWidget(empty_);
    column->addWidget(area_, 1);
    bottomStrip_ = new QWidget(content_);
    bottomStrip_->setObjectName(QStringLiteral("preview_bottom_strip"));
    bottomStrip_->setFixedHeight(28);
    column->addWidget(bottomStrip_);
    states_->addWidget(content_);

    // The inner lambda is no coroutine itself. It returns the member's task, whose frame holds the
    // pane pointer directly and does not depend on the lambda's captures after a suspension.
    connect(filterButton_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this]() { return showFilterDialog(); }); });
    connect(sortButton_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this]() { return showSortDialog(); }); });
    connect(backButton_, &QPushButton::clicked, this, [this] { backToTable(); });
    if (AppScope* scope = AppScope::current()) {
        connect(scope, &AppScope::languageChanged, this, [this] { retranslate(); });
    }
    // The buttons were made without text, so they get their labels here. With no table id set yet,
    // refresh() then selects the placeholder.
    retranslate();
    refresh();
}

bool TablePreviewPane::chinese() const {
    // Without an application scope the texts are Chinese.
    return AppScope::current() ? AppScope::current()->isChinese() : true;
}

void TablePreviewPane::setTable(std::optional<QString> uiTableId, std::optional<QString> tableName,
                                std::optional<QString> databaseName) {
    // Compared before the members are overwritten. Generation 0 means that no load was ever
    // started, so the first call counts as a change even when it passes no id and thus equals the
    // initial state.
    const bool changed = uiTableId != uiTableId_ || loadGeneration_ == 0;
    uiTableId_ = std::move(uiTableId);
    tableName_ = std::move(tableName);
    databaseName_ = std::move(databaseName);
    if (!changed) {
        refresh();
        return;
    }
    // A filter and a sort name columns of the old table, so they go together with the view made
    // from them.
    viewPage_.reset();
    filter_.reset();
    sort_.reset();
    startScreenTask(this, [this]() { return loadPage(); });
}

QCoro::Task<> TablePreviewPane::loadPage() {
    // Raised before any early return, so that even a call that loads nothing outdates an answer
    // still under way. If load 1 is waiting and the id is cleared, this becomes 2, and answer 1 is
    // dropped when it arrives.
    const int generation = ++loadGeneration_;
    if (!uiTableId_) {
        page_.reset();
        // An overtaken load returns before its own reset of loading_, so the flag has to be
        // cleared here.
        loading_ = false;
        refresh();
        co_return;
    }
    const QString name = tableName_.value_or(QStringLiteral("table"));
    RecoveryApi* api = api_ ? api_() : nullptr;
    if (!api) co_return;
    loading_ = true;
    refresh();
    // The pane can be deleted while the coroutine is suspended. After the await, members are
    // reached through this pointer only, once it has been tested.
    QPointer<TablePreviewPane> self(this);
    PreviewPage answer;
    try {
        QCoro::Task<PreviewPage> loading = api->previewPage(*uiTableId_, name);
        answer = co_await loading;
    } catch (...) {
        // Nothing is said about a failure beyond the empty grid's message.
        answer = PreviewPage::empty(name);
    }
    // The order matters: the generation may be read only when the pane still exists. An outdated
    // answer leaves loading_ alone, because the flag now belongs to the newer load.
    if (!self || generation != self->loadGeneration_) co_return;
    self->page_ = std::move(answer);
    self->loading_ = false;
    self->refresh();
}

QCoro::Task<> TablePreviewPane::showFilterDialog() {
    if (!page_ || page_->columns.isEmpty()) co_return;
    QStringList columns;
    for (const PreviewColumn& c : page_->columns) columns.append(c.name);
    QPointer<TablePreviewPane> self(this);
    // Taken before the dialog opens. If another table is set meanwhile, the chosen column may not
    // exist there, so the answer is dropped.
    const int generation = loadGeneration_;
    QCoro::Task<std::optional<PreviewFilter>> asking =
        showPreviewFilterDialog(this, columns, chinese());
    const std::optional<PreviewFilter> answer = co_await asking;
    if (!self || !answer || generation != self->loadGeneration_) co_return;
    // The sort is read after the await, so it is the one in force now and not the one from when
    // the dialog opened.
    self->applyFilterAndSort(answer, self->sort_);
}

QCoro::Task<> TablePreviewPane::showSortDialog() {
    if (!page_ || page_->columns.isEmpty()) co_return;
    QStringList columns;
    for (const PreviewColumn& c : page_->columns) columns.append(c.name);
    QPointer<TablePreviewPane> self(this);
    const int generation = loadGeneration_;
    QCoro::Task<std::optional<PreviewSort>> asking =
        showPreviewSortDialog(this, columns, chinese());
    const std::optional<PreviewSort> answer = co_await asking;
    // No answer leaves the present sort, filter and view untouched.
    if (!self || !answer || generation != self->loadGeneration_) co_return;
    self->applyFilterAndSort(self->filter_, answer);
}

void TablePreviewPane::applyFilterAndSort(std::optional<PreviewFilter> filter,
                                          std::optional<PreviewSort> sort) {
    // Passing nothing for one of the two removes that step. With a page loaded, a view is created
    // even when both are empty, so the back button shows until backToTable() runs.
    filter_ = std::move(filter);
    sort_ = std::move(sort);
    recomputeView();
}

void TablePreviewPane::backToTable() {
    // No reload is needed: page_ still holds the rows in loaded order, and refresh() falls back to
    // it once the view is gone.
    viewPage_.reset();
    filter_.reset();
    sort_.reset();
    refresh();
}

void TablePreviewPane::recomputeView() {
    if (!page_) return;
    // Starting from the loaded page instead of the previous view lets a new filter bring rows
    // back: after n > 5, choosing n > 2 shows 3, 4 and 5 again.
    viewPage_ =
        PreviewPage{page_->tableName, page_->columns, previewViewRows(*page_, filter_, sort_)};
    refresh();
}

void TablePreviewPane::refresh() {
    if (!uiTableId_) {
        states_->setCurrentIndex(0);
        return;
    }
    // Loading is tested before the page because rows of the previous table can still be in page_
    // while the next ones are fetched.
    if (loading_ || !page_) {
        states_->setCurrentIndex(1);
        return;
    }
    states_->setCurrentIndex(2);
    name_->setText(tableName_ ? *tableName_ : page_->tableName);
    backButton_->setVisible(viewPage_.has_value());
    // Both branches are stored objects, so this is a reference to one of them and copies no rows.
    const PreviewPage& shown = viewPage_ ? *viewPage_ : *page_;
    QStringList columns;
    columns.reserve(shown.columns.size());
    for (const PreviewColumn& c : shown.columns) columns.append(c.name);
    // The grid keeps its model (and widths) while empty: the message stands in front of it.
    if (shown.rows.isEmpty()) {
        area_->setCurrentWidget(empty_);
        grid_->showRows(columns, {});
    } else {
        grid_->showRows(columns, shown.rows);
        area_->setCurrentWidget(grid_);
    }
}

void TablePreviewPane::retranslate() {
    const bool isChinese = chinese();
    placeholder_->setText(text(Text::HomeHint, isChinese));
    filterButton_->setText(text(Text::PreviewFilter, isChinese));
    sortButton_->setText(text(Text::PreviewSort, isChinese));
    backButton_->setText(text(Text::PreviewBack, isChinese));
    empty_->setText(text(Text::PreviewEmptyRows, isChinese));
}

void TablePreviewPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The top-level window is known for certain only when the pane is shown, and it changes if the
    // pane is moved into another one. The filter is taken off the old window first, so that its
    // resizes no longer count.
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    applyWidth();
}

bool TablePreviewPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) applyWidth();
    // The resize is only observed. The base class decides the result, so the window still handles
    // its own event.
    return QWidget::eventFilter(watched, event);
}

void TablePreviewPane::applyWidth() {
    // Sizes depend on the window's width, not the pane's, so a layout change inside an unchanged
    // window does not alter the fonts.
    const int width = window()->width();
    const int base = baseFontSize(width);
    auto sized = [](QWidget* widget, int pixels, bool semibold = false) {
        QFont font;
        font.setPixelSize(pixels);
        if (semibold) font.setWeight(QFont::DemiBold);
        setOwnFont(widget, font);
    };
    sized(name_, base, true);
    // Through the style sheet: the theme's button rules are style sheet rules too, and a font
    // set beside them is measured and drawn differently.
    for (QWidget* button : {filterButton_, sortButton_, backButton_})
        button->setStyleSheet(QStringLiteral("font-size: %1px;").arg(base - 1));
    sized(placeholder_, base + 1);
    sized(empty_, base);
    grid_->setBaseFontSize(base);
    bottomStrip_->setFixedHeight(width >= 3840 ? 32 : 28);
}

}  // namespace varnholt::ui
