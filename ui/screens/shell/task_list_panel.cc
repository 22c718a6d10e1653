/*
 * Shows tasks as a tree of cards, database rows and table lists, and turns clicks and menu picks
 * into callbacks. TaskListPanel holds the shared state: the last input, the expanded ids and the
 * ids being loaded. Changes to these go through its update(), which reuses cards and rows by id
 * and passes the entries down to them and to the table model. Cards and rows keep ids, not
 * pointers into the input, and look entries up again when an event arrives. The selection is never
 * edited in place: a new set goes out through a callback and shows once setInput brings it back.
 */
#include "ui/screens/shell/task_list_panel.h"

#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/kit/width_steps.h"
#include "ui/screens/shell/shell_pages.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace varnholt::ui {

namespace {

bool isFinished(const DatabaseNode& database) { return database.status == u"finished"; }
// A pending database counts as running, so it already shows the spinner and the cancel button.
bool isRunning(const DatabaseNode& database) {
    return database.status == u"running" || database.status == u"pending";
}

QWidget* makeSmallSpinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("row_spinner"));
    // An empty range of 0 to 0 puts QProgressBar into its busy animation without a value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(36, 6);
    return bar;
}

QColor mutedColor(const QWidget* widget) {
    return widget->palette().color(QPalette::PlaceholderText);
}

// Starts from the parent's palette rather than the widget's own, so passing no colour undoes an
// earlier muted one. A row that turns from running to finished relies on this.
void setTextColor(QWidget* widget, const std::optional<QColor>& color) {
    QPalette palette = widget->parentWidget() ? widget->parentWidget()->palette() : QPalette();
    if (color) palette.setColor(QPalette::WindowText, *color);
    widget->setPalette(palette);
}

// Keeps the widgets of `layout` from `start` in the order of `wanted`.
void placeInOrder(QVBoxLayout* layout, int start, const QList<QWidget*>& wanted) {
    // Moves just the widgets that are out of place, so an unchanged list causes no layout work.
    // With A B C shown and C A B wanted, C goes to the front and A and B then already match. A
    // widget not yet in the layout has index -1 and is inserted the same way. Whatever follows the
    // wanted widgets, such as the panel's stretch, stays behind them.
    for (int i = 0; i < wanted.size(); ++i) {
        if (layout->indexOf(wanted[i]) != start + i) {
            layout->removeWidget(wanted[i]);
            layout->insertWidget(start + i, wanted[i]);
        }
    }
}

QMenu* makeMenu(QWidget* owner, const QString& name) {
    auto* menu = new QMenu(owner);
    menu->setObjectName(name);
    // Menus are shown with popup(), which returns at once, so they can't live on the stack. This
    // attribute deletes the menu when it closes, instead of keeping it until the owner goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

QAction* addEntry(QMenu* menu, const QString& name, QStyle::StandardPixmap icon,
                  const QString& label) {
    QAction* action = menu->addAction(menu->style()->standardIcon(icon), label);
    action->setObjectName(name);
    return action;
}

}  // namespace

// Being finished isn't enough: the tables must also have been loaded. Ticking, exporting, editing
// and the select links all depend on this test.
bool isDatabaseReady(const DatabaseNode& database) {
    return database.status.toLower() == u"finished" && !database.tables.isEmpty();
}

// Decides whether opening a task should fetch its entry. With databases present, the first one
// that settles the matter decides. Without any, the task's own status and type do.
bool needsTableLoad(const TaskListEntry& entry) {
    if (!entry.databases.isEmpty()) {
        for (const DatabaseNode& database : entry.databases) {
            // A running database ends the search at once, even if a later finished one still lacks
            // its tables.
            if (isRunning(database)) return false;
            // A database reported with 12 tables but listing none needs a fetch. One with a count
            // of zero or no count is taken as truly empty; otherwise it would be fetched again on
            // every input.
            if (isFinished(database) && database.tables.isEmpty() &&
                database.tableCount.value_or(0) > 0) {
                return true;
            }
        }
        return false;
    }
    // No databases are known here. In these four states the task isn't asked for again; in any
    // other state a recovery or scan is.
    const QString status = entry.status.toLower();
    if (status == u"finished" || status == u"scan_ready" || status == u"failed" ||
        status == u"cancelled") {
        return false;
    }
    return entry.type == u"recovery" || entry.type == u"scan";
}

// No text means "show the spinner instead": for a missing value, NaN, zero or less. Otherwise one
// decimal, capped at 100: 42.37 gives "42.4%" and 150 gives "100.0%".
std::optional<QString> percentText(std::optional<double> percent) {
    if (!percent || std::isnan(*percent) || *percent <= 0) return std::nullopt;
    return QString::number(std::min(*percent, 100.0), 'f', 1) + u'%';
}

// ---- FigureLabel

FigureLabel::FigureLabel(QWidget* parent) : QWidget(parent) {
    // Fixed in width, so the layout gives the label exactly the width sizeHint computes.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void FigureLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The width depends on the text, so the layout has to ask for the size hint again; a repaint
    // alone would keep the old width.
    updateGeometry();
    update();
}

namespace {
// The widest of the ten digits sets the cell for all of them. "11.1%" and "88.8%" then take the
// same room, and a climbing percentage doesn't make its neighbours jump.
int digitCell(const QFontMetrics& metrics) {
    int widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
        widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    }
    return widest;
}
}  // namespace

// Must advance by the same rule as paintEvent: a cell per digit, the natural width for other
// characters. If the two differ, the text is cut off or leaves a gap.
int FigureLabel::textWidth() const {
    const QFontMetrics metrics(font());
    const int cell = digitCell(metrics);
    int width = 0;
    for (QChar c : text_) width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

QSize FigureLabel::sizeHint() const { return {textWidth(), QFontMetrics(font()).height()}; }

void FigureLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    const int cell = digitCell(metrics);
    // Centres the line vertically. With height 20, ascent 12 and descent 4 the baseline is at 14,
    // so the text spans 2 to 18.
    const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    int x = 0;
    for (QChar c : text_) {
        const int advance = metrics.horizontalAdvance(c);
        if (c.isDigit()) {
            // Centres a narrow digit in its cell: an advance of 6 in a cell of 8 shifts it by 1.
            painter.drawText(x + (cell - advance) / 2, baseline, QString(c));
            x += cell;
        } else {
            painter.drawText(x, baseline, QString(c));
            x += advance;
        }
    }
}

// ---- TableListModel

void TableListModel::setState(const QList<TableNode>& tables, bool ready,
                              const QSet<QString>& selected,
                              const std::optional<QString>& currentTableId) {
    // The same ids in the same order mean the rows can stay and at most be repainted. Any other
    // difference resets the model, and the reset signal is also what makes the view recompute its
    // height.
    bool sameIds = tables.size() == tables_.size();
    for (qsizetype i = 0; sameIds && i < tables.size(); ++i) {
        sameIds = tables[i].uiTableId == tables_[i].uiTableId;
    }
    if (!sameIds) {
        beginResetModel();
        tables_ = tables;
        // Display names are computed once per change and kept by row, so data() needn't derive
        // them on each paint.
        displayNames_.clear();
        displayNames_.reserve(tables.size());
        for (const TableNode& table : tables_) displayNames_.append(displayTableName(table.name));
        ready_ = ready;
        selected_ = selected;
        current_ = currentTableId;
        endResetModel();
        return;
    }
    bool changed = ready != ready_ || currentTableId != current_;
    // With sets of equal size it is enough to compare the tables shown here; a change in another
    // database then causes no repaint. Sets of different size count as a change without a closer
    // look.
    if (!changed && selected.size() == selected_.size()) {
        for (const TableNode& table : tables_) {
            if (selected.contains(table.uiTableId) != selected_.contains(table.uiTableId)) {
                changed = true;
                break;
            }
        }
    } else {
        changed = true;
    }
    // The ids matched above, so row i is the same table in both lists. A new name can therefore be
    // taken over without a reset.
    for (qsizetype i = 0; i < tables.size(); ++i) {
        if (tables[i].name != tables_[i].name) {
            tables_[i].name = tables[i].name;
            displayNames_[i] = displayTableName(tables[i].name);
            changed = true;
        }
    }
    ready_ = ready;
    selected_ = selected;
    current_ = currentTableId;
    // An empty list has no first or last row to name in the signal, so nothing is emitted for it.
    if (changed && !tables_.isEmpty()) emit dataChanged(index(0), index(int(tables_.size()) - 1));
}

int TableListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so any valid parent has none.
    return parent.isValid() ? 0 : int(tables_.size());
}

QVariant TableListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= tables_.size()) return {};
    const TableNode& table = tables_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            // The delegate cuts long names short, so the tooltip offers the full one.
            return displayNames_[index.row()];
        case Qt::CheckStateRole:
            return selected_.contains(table.uiTableId) ? Qt::Checked : Qt::Unchecked;
        case UiTableIdRole:
            return table.uiTableId;
        case RawNameRole:
            return table.name;
        case CurrentRole:
            // With no current table this is false for all rows.
            return current_ && *current_ == table.uiTableId;
        default:
            return {};
    }
}

// Rows are enabled only while the database is ready; the delegate reads this flag to grey them out
// and to leave out the hover fill.
Qt::ItemFlags TableListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
    if (ready_) flags |= Qt::ItemIsEnabled;
    return flags;
}

// ---- TableRowDelegate

QRect TableRowDelegate::checkRect(const QRect& row) {
    // Shared by painting and by the click test in mouseReleaseEvent, so the box reacts exactly
    // where it is drawn. In a row 24 pixels high it starts 4 pixels below the top.
    return {row.left() + 4, row.top() + (row.height() - 16) / 2, 16, 16};
}

QSize TableRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The height has to be the one fitHeight multiplies by, or the last rows would be cut off or a
    // gap would remain.
    return {100, kRowHeight};
}

void TableRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const QPalette& palette = option.palette;
    const bool current = index.data(TableListModel::CurrentRole).toBool();
    const bool enabled = index.flags() & Qt::ItemIsEnabled;
    // The current table's fill wins over the hover fill and is stronger, with an alpha of 60
    // against 25.
    if (current) {
        QColor highlight = palette.color(QPalette::Highlight);
        highlight.setAlpha(60);
        painter->fillRect(option.rect, highlight);
    } else if (enabled && (option.state & QStyle::State_MouseOver)) {
        QColor hover = palette.color(QPalette::Highlight);
        hover.setAlpha(25);
        painter->fillRect(option.rect, hover);
    }
    QStyleOptionButton box;
    box.rect = checkRect(option.rect);
    box.state = (enabled ? QStyle::State_Enabled : QStyle::State_None) |
                (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                       : QStyle::State_Off);
    box.palette = palette;
    // Without a widget in the option the application's style draws the box.
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
    const QRect iconRect(box.rect.right() + 6, option.rect.top() + (option.rect.height() - 16) / 2,
                         16, 16);
    style->standardIcon(QStyle::SP_FileIcon).paint(painter, iconRect);
    // QRect::right() is the last pixel inside the rectangle. In a row from 0 to 199 the box ends
    // at 19, the icon spans 25 to 40, and the text starts at 46 with width 199 - 40 - 10 = 149.
    // That leaves 5 pixels free at the right edge.
    const QRect textRect(iconRect.right() + 6, option.rect.top(),
                         option.rect.right() - iconRect.right() - 10, option.rect.height());
    painter->setFont(option.font);
    painter->setPen(current || enabled ? palette.color(QPalette::Text)
                                       : palette.color(QPalette::PlaceholderText));
    const QString name = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                       Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, name);
}

// ---- TableListView

TableListView::TableListView(QWidget* parent)
    : QListView(parent), model_(new TableListModel(this)) {
    setObjectName(QStringLiteral("table_list"));
    setModel(model_);
    setItemDelegate(new TableRowDelegate(this));
    setUniformItemSizes(true);
    // The view's own selection is off: the ticks and the current table come from the state given
    // to the model.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view is always as tall as its rows, so the scrolling is left to the panel's scroll area
    // around all cards.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover, true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    // A reset is the one way the number of rows changes, so no other signal is needed to keep the
    // height right.
    connect(model_, &QAbstractItemModel::modelReset, this, &TableListView::fitHeight);
    fitHeight();
}

void TableListView::fitHeight() {
    setFixedHeight(model_->rowCount() * TableRowDelegate::kRowHeight);
}

void TableListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // Forgotten first, so a press beside the rows or on a list that isn't ready can't be completed
    // by a later release.
    pressedRow_ = -1;
    if (!index.isValid() || !model_->ready()) return;
    if (event->button() == Qt::RightButton) {
        emit menuRequested(index.row(), event->globalPosition().toPoint());
    } else if (event->button() == Qt::LeftButton) {
        // The left button acts on release; here its row is just remembered. The right button opens
        // its menu at once.
        pressedRow_ = index.row();
    }
}

void TableListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const int pressed = pressedRow_;
    // Cleared before any signal goes out, with the old value kept in a local. A press on row 3
    // released on row 4 does nothing, and readiness is tested again because it may have changed in
    // between.
    pressedRow_ = -1;
    if (event->button() != Qt::LeftButton || !index.isValid() || index.row() != pressed ||
        !model_->ready()) {
        return;
    }
    // A click on the box toggles the tick; a click anywhere else in the row opens the table.
    if (TableRowDelegate::checkRect(visualRect(index)).contains(event->position().toPoint())) {
        emit toggleRequested(index.row());
    } else {
        emit openRequested(index.row());
    }
}

// Qt sends this event in place of the second press. Since it leaves pressedRow_ at -1, the second
// release is ignored and a double click opens or toggles just once.
void TableListView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

void TableListView::mouseMoveEvent(QMouseEvent* event) {
    // Hover only: no drag selection.
    event->accept();
    // Repaints all rows, so the one the mouse has left loses its hover fill.
    viewport()->update();
}

// ---- DatabaseRow

class DatabaseRow : public QWidget {
  public:
    // Creates the widgets once and leaves their content to update(). The row keeps the panel, the
    // task id and the database id, and finds its data through them.
    DatabaseRow(TaskListPanel* panel, QString taskId, QString databaseId, QWidget* parent)
        : QWidget(parent), panel_(panel), taskId_(std::move(taskId)), id_(std::move(databaseId)) {
        setObjectName(QStringLiteral("database_row"));
        setProperty("databaseId", id_);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        line_ = new QWidget(this);
        line_->setObjectName(QStringLiteral("database_line"));
        // The labels don't take mouse presses, so a press on them travels up to line_ and reaches
        // the filter below.
        line_->installEventFilter(this);
        auto* row = new QHBoxLayout(line_);
        row->setContentsMargins(20, 4, 8, 4);
        row->setSpacing(6);
        box_ = new DatabaseCheckBox(line_);
        box_->setObjectName(QStringLiteral("database_box"));
        row->addWidget(box_);
        arrow_ = new QLabel(line_);
        arrow_->setObjectName(QStringLiteral("database_arrow"));
        row->addWidget(arrow_);
        name_ = new QLabel(line_);
        name_->setObjectName(QStringLiteral("database_name"));
        row->addWidget(name_);
        count_ = new QLabel(line_);
        count_->setObjectName(QStringLiteral("database_count"));
        row->addWidget(count_);
        row->addStretch(1);
        cancel_ = makeButton(QString(), ButtonRole::Text, line_);
        cancel_->setObjectName(QStringLiteral("cancel_scan_button"));
        row->addWidget(cancel_);
        percent_ = new FigureLabel(line_);
        percent_->setObjectName(QStringLiteral("database_percent"));
        row->addWidget(percent_);
        spinner_ = makeSmallSpinner(line_);
        row->addWidget(spinner_);
        check_ = new QLabel(QStringLiteral("✔"), line_);
        check_->setObjectName(QStringLiteral("database_done"));
        row->addWidget(check_);
        column->addWidget(line_);
        tables_ = new TableListView(this);
        tables_->setContentsMargins(36, 0, 0, 0);
        tables_->setVisible(false);
        auto* indent = new QHBoxLayout();
        indent->setContentsMargins(36, 0, 0, 0);
        indent->addWidget(tables_);
        column->addLayout(indent);

        QPointer<TaskListPanel> guard(panel_);
        connect(box_, &DatabaseCheckBox::tickAllRequested, this, [this] { tick(true); });
        connect(box_, &DatabaseCheckBox::clearRequested, this, [this] { tick(false); });
        connect(cancel_, &QPushButton::clicked, this,
                [this] { panel_->confirmCancel(taskId_, cancel_); });
        connect(tables_, &TableListView::toggleRequested, this, [this](int index) {
            const QString id = tables_->tableModel()->tables().at(index).uiTableId;
            // Works on a copy of the panel's selection. remove() returns false when the id wasn't
            // there, which is the case in which it has to be added.
            QSet<QString> selected = panel_->input_.selectedTableIds;
            if (!selected.remove(id)) selected.insert(id);
            panel_->callbacks_.onSelectionChanged(std::move(selected));
        });
        connect(tables_, &TableListView::openRequested, this, [this](int index) {
            const TableNode& table = tables_->tableModel()->tables().at(index);
            panel_->callbacks_.onOpenTable(table.uiTableId, table.name);
        });
        connect(tables_, &TableListView::menuRequested, this,
                [this](int index, QPoint at) { panel_->openTableMenu(taskId_, id_, index, at); });
    }

    TableListView* tables() const { return tables_; }

    // Brings all widgets in line with the given database. It runs on each panel update, so every
    // state that was set must also be unset here: text, colour and visibility alike.
    void update(const TaskListEntry& entry, const DatabaseNode& database) {
        const TaskListInput& input = panel_->input_;
        const bool chinese = input.isChinese;
        const bool finished = isFinished(database);
        const bool running = isRunning(database);
        const bool ready = isDatabaseReady(database);
        // The panel may remember a database as expanded while it isn't finished; its tables stay
        // hidden until it is.
        const bool expanded = finished && panel_->expandedDatabaseIds_.contains(id_);
        qsizetype ticked = 0;
        if (ready) {
            for (const TableNode& table : database.tables) {
                if (input.selectedTableIds.contains(table.uiTableId)) ++ticked;
            }
        }
        box_->setEnabled(finished);
        // A database that isn't ready reports 0 of 0. With 3 of its 12 tables selected, a ready
        // one reports 3 and 12.
        box_->showCounts(ticked, ready ? database.tables.size() : 0);
        box_->setProperty("ready", ready);
        arrow_->setText(expanded ? QStringLiteral("▾") : QStringLiteral("▸"));
        const std::optional<QColor> muted =
            finished ? std::nullopt : std::optional<QColor>(mutedColor(this));
        setTextColor(arrow_, muted);
        setTextColor(name_, muted);
        if (running) {
            // While running, the row shows what is being done in place of the database name.
            name_->setText(
                text(entry.type == u"recovery" ? Text::Recovering : Text::Scanning, chinese));
        } else {
            name_->setText(database.name);
        }
        const qsizetype n = database.tables.size();
        // Appears while fewer tables are listed than the database is said to have: 80 listed out
        // of 100 read " (80/100)". With equal numbers or an unknown count there is no suffix.
        const bool suffix = !running && database.tableCount && n < *database.tableCount;
        count_->setVisible(suffix);
        if (suffix) {
            const QString m = QString::number(*database.tableCount);
            count_->setText(chinese ? QStringLiteral("（%1/%2）").arg(n).arg(m)
                                    : QStringLiteral(" (%1/%2)").arg(n).arg(m));
            QFont small;
            // Two pixels below the base size but never under 10: a base of 13 gives 11.
            small.setPixelSize(std::max(10, baseFontSize(panel_->width_) - 2));
            setOwnFont(count_, small, darkTextFont(TextStyle::BodySmall));
            setTextColor(count_, mutedColor(this));
        }
        cancel_->setVisible(running);
        cancel_->setText(text(Text::Cancel, chinese));
        std::optional<double> percent;
        // Progress is kept per task, not per database, so all running rows of one task show the
        // same figure.
        if (const auto found = input.scanPercents.constFind(entry.id);
            found != input.scanPercents.cend()) {
            percent = *found;
        }
        const std::optional<QString> shown = running ? percentText(percent) : std::nullopt;
        percent_->setVisible(shown.has_value());
        if (shown) percent_->setText(*shown);
        // Spinner and percentage exclude each other: the spinner stands in until there is a figure
        // to show.
        spinner_->setVisible(running && !shown);
        check_->setVisible(finished);
        QPalette checkPalette = check_->palette();
        checkPalette.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
        check_->setPalette(checkPalette);
        tables_->setVisible(expanded);
        // A hidden list isn't kept up to date. Expanding it runs update() again, which fills it
        // before it is seen.
        if (expanded) {
            tables_->tableModel()->setState(database.tables, ready, input.selectedTableIds,
                                            input.currentTableId);
        }
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == line_ && event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Looked up afresh, as the row keeps no copy of its database. Without a match the
            // press is passed on.
            const DatabaseNode* database = node();
            if (!database) return false;
            // The menu holds nothing but exports, so it opens only for a ready database. Expanding
            // needs just a finished one.
            if (mouse->button() == Qt::RightButton && isDatabaseReady(*database)) {
                panel_->openDatabaseMenu(taskId_, id_, mouse->globalPosition().toPoint());
                return true;
            }
            if (mouse->button() == Qt::LeftButton && isFinished(*database)) {
                panel_->toggleDatabase(id_);
                return true;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    // The pointer leads into the panel's input and is valid only until the next setInput, so it is
    // used at once and never stored.
    const DatabaseNode* node() const {
        const TaskListEntry* entry = panel_->entryOf(taskId_);
        if (!entry) return nullptr;
        for (const DatabaseNode& database : entry->databases) {
            if (database.id == id_) return &database;
        }
        return nullptr;
    }

    // Adds or removes all tables of this database in a copy of the selection; ids belonging to
    // other databases stay as they are.
    void tick(bool all) {
        const DatabaseNode* database = node();
        if (!database || !isDatabaseReady(*database)) return;
        QSet<QString> selected = panel_->input_.selectedTableIds;
        for (const TableNode& table : database->tables) {
            if (all) {
                selected.insert(table.uiTableId);
            } else {
                selected.remove(table.uiTableId);
            }
        }
        panel_->callbacks_.onSelectionChanged(std::move(selected));
    }

    TaskListPanel* panel_;
    QString taskId_;
    QString id_;
    QWidget* line_;
    DatabaseCheckBox* box_;
    QLabel* arrow_;
    QLabel* name_;
    QLabel* count_;
    QPushButton* cancel_;
    FigureLabel* percent_;
    QWidget* spinner_;
    QLabel* check_;
    TableListView* tables_;
};

// ---- TaskCard

class TaskCard : public QFrame {
  public:
    TaskCard(TaskListPanel* panel, QString taskId, QWidget* parent)
        : QFrame(parent), panel_(panel), id_(std::move(taskId)) {
        setObjectName(QStringLiteral("task_card"));
        setProperty("taskId", id_);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 2, 0, 2);
        column->setSpacing(0);
        header_ = new QWidget(this);
        header_->setObjectName(QStringLiteral("task_header"));
        header_->installEventFilter(this);
        auto* row = new QHBoxLayout(header_);
        row->setContentsMargins(8, 6, 8, 6);
        row->setSpacing(6);
        arrow_ = new QLabel(header_);
        arrow_->setObjectName(QStringLiteral("task_arrow"));
        row->addWidget(arrow_);
        name_ = new QLabel(header_);
        name_->setObjectName(QStringLiteral("task_name"));
        // With this policy the name's length has no say in the layout. The label takes the room
        // left over by its stretch, and a long name can't push the kind label or the spinner out.
        name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Elided at the label's own size, once its layout gave it one.
        name_->installEventFilter(this);
        row->addWidget(name_, 1);
        kind_ = new QLabel(header_);
        kind_->setObjectName(QStringLiteral("task_kind"));
        // A small label: the shell's size in light, small body text in dark.
        setOwnFont(kind_, QFont(), darkTextFont(TextStyle::BodySmall));
        row->addWidget(kind_);
        spinner_ = makeSmallSpinner(header_);
        spinner_->setObjectName(QStringLiteral("task_spinner"));
        row->addWidget(spinner_);
        column->addWidget(header_);
        rowsHolder_ = new QWidget(this);
        rowsLayout_ = new QVBoxLayout(rowsHolder_);
        rowsLayout_->setContentsMargins(0, 0, 0, 0);
        rowsLayout_->setSpacing(0);
        column->addWidget(rowsHolder_);
    }

    void update(const TaskListEntry& entry) {
        const bool chinese = panel_->input_.isChinese;
        const bool expanded = panel_->expandedTaskIds_.contains(id_);
        arrow_->setText(expanded ? QStringLiteral("▾") : QStringLiteral("▸"));
        fullName_ = entry.name;
        elideName();
        name_->setToolTip(entry.name);
        kind_->setText(
            text(entry.type == u"recovery" ? Text::KindRecovery : Text::KindScan, chinese));
        spinner_->setVisible(panel_->loadingTaskIds_.contains(id_));
        rowsHolder_->setVisible(expanded);
        // A card that was never opened creates no rows, which keeps long lists cheap. Once it has
        // rows they are updated even while collapsed, so rows of vanished databases are still
        // removed.
        if (!expanded && rows_.isEmpty()) return;
        QList<QWidget*> order;
        QSet<QString> present;
        for (const DatabaseNode& database : entry.databases) {
            if (present.contains(database.id)) continue;  // one row per id
            present.insert(database.id);
            // A reference into the hash: a missing id is inserted as a null pointer, and the row
            // created below is stored through it.
            DatabaseRow*& row = rows_[database.id];
            if (!row) row = new DatabaseRow(panel_, id_, database.id, rowsHolder_);
            row->update(entry, database);
            order.append(row);
        }
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (!present.contains(it.key())) {
                rowsLayout_->removeWidget(it.value());
                // Deleted later rather than at once, because an update may be running inside an
                // event handler of this very row.
                it.value()->deleteLater();
                it = rows_.erase(it);
            } else {
                ++it;
            }
        }
        placeInOrder(rowsLayout_, 0, order);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == header_ && event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::RightButton) {
                // The task menu opens in any state of the task; openTaskMenu decides which entries
                // it gets.
                panel_->openTaskMenu(id_, mouse->globalPosition().toPoint());
                return true;
            }
            if (mouse->button() == Qt::LeftButton) {
                panel_->toggleTask(id_);
                return true;
            }
        }
        // Not consumed: the label still has to handle its own resize.
        if (watched == name_ && event->type() == QEvent::Resize) elideName();
        return QFrame::eventFilter(watched, event);
    }

  private:
    void elideName() {
        // At least 40 pixels are assumed, so a label that has no proper width yet still gets some
        // text. The full name is kept in fullName_, because shortening an already shortened text
        // would lose the rest.
        const int room = std::max(40, name_->width());
        name_->setText(name_->fontMetrics().elidedText(fullName_, Qt::ElideRight, room));
    }

    TaskListPanel* panel_;
    QString id_;
    QString fullName_;
    QWidget* header_;
    QLabel* arrow_;
    QLabel* name_;
    QLabel* kind_;
    QWidget* spinner_;
    QWidget* rowsHolder_;
    QVBoxLayout* rowsLayout_;
    QHash<QString, DatabaseRow*> rows_;
};

// ---- TaskListPanel

TaskListPanel::TaskListPanel(TaskListCallbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("task_list_panel"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#task_list_panel { border-right: 1px solid palette(mid); }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("task_list_header"));
    header_->setAttribute(Qt::WA_StyledBackground, true);
    header_->setStyleSheet(
        QStringLiteral("#task_list_header { border-bottom: 1px solid palette(mid); }"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(12, 0, 12, 0);
    title_ = new QLabel(header_);
    title_->setObjectName(QStringLiteral("task_list_title"));
    QFont bold;
    bold.setBold(true);
    setOwnFont(title_, bold);
    headerRow->addWidget(title_);
    headerRow->addStretch(1);
    links_ = new QWidget(header_);
    auto* linkRow = new QHBoxLayout(links_);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(2);
    selectAll_ = makeButton(QString(), ButtonRole::Text, links_);
    selectAll_->setObjectName(QStringLiteral("link_select_all"));
    invert_ = makeButton(QString(), ButtonRole::Text, links_);
    invert_->setObjectName(QStringLiteral("link_invert"));
    linkRow->addWidget(selectAll_);
    linkRow->addWidget(new QLabel(QStringLiteral(" | "), links_));
    linkRow->addWidget(invert_);
    headerRow->addWidget(links_);
    column->addWidget(header_);
    connect(selectAll_, &QPushButton::clicked, this, &TaskListPanel::selectAll);
    connect(invert_, &QPushButton::clicked, this, &TaskListPanel::invertSelection);

    body_ = new QStackedWidget(this);
    spinnerPage_ = new QWidget(body_);
    auto* spinnerLayout = new QVBoxLayout(spinnerPage_);
    QWidget* spinner = makeBusyIndicator(spinnerPage_);
    spinner->setObjectName(QStringLiteral("task_list_loading"));
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);
    emptyText_ = new QLabel(body_);
    emptyText_->setObjectName(QStringLiteral("task_list_empty"));
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setWordWrap(true);
    scroll_ = new QScrollArea(body_);
    scroll_->setObjectName(QStringLiteral("task_list_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardsHolder_ = new QWidget(scroll_);
    cardsHolder_->setObjectName(QStringLiteral("task_cards"));
    cardsLayout_ = new QVBoxLayout(cardsHolder_);
    cardsLayout_->setContentsMargins(4, 4, 4, 4);
    cardsLayout_->setSpacing(4);
    // Keeps a few cards at the top of the area. placeInOrder inserts in front of it, so it remains
    // the last item.
    cardsLayout_->addStretch(1);
    scroll_->setWidget(cardsHolder_);
    body_->addWidget(spinnerPage_);
    body_->addWidget(emptyText_);
    body_->addWidget(scroll_);
    column->addWidget(body_, 1);
    // Both calls touch widgets created above, so they come last. The panel is thereby complete
    // even before its first setInput.
    setWindowWidth(0);
    update();
}

TaskListPanel::~TaskListPanel() = default;

void TaskListPanel::setWindowWidth(int logicalWidth) {
    // Database rows read this width for the font size of their count suffix.
    width_ = logicalWidth;
    header_->setFixedHeight(headerBarHeight(logicalWidth));
}

// The pointer leads into input_ and is invalid after the next setInput. If an id occurs twice, the
// first entry is found, the same one update() shows.
const TaskListEntry* TaskListPanel::entryOf(const QString& taskId) const {
    for (const TaskListEntry& entry : input_.tasks) {
        if (entry.id == taskId) return &entry;
    }
    return nullptr;
}

void TaskListPanel::setInput(TaskListInput input) {
    input_ = std::move(input);
    // A fetch may answer at once and hand in a new input: the ids are copied first and the
    // fetches start after this input is shown.
    QStringList toLoad;
    if (input_.expandAll) {
        for (const TaskListEntry& entry : input_.tasks) {
            // While expandAll is on, every new input opens everything again, including a card the
            // user has closed in the meantime.
            expandedTaskIds_.insert(entry.id);
            for (const DatabaseNode& database : entry.databases) {
                expandedDatabaseIds_.insert(database.id);
            }
            toLoad.append(entry.id);
        }
    } else if (previousExpandAll_) {
        // Runs only for the first input after expandAll was turned off: everything closes once,
        // and what the user opens later stays open.
        expandedTaskIds_.clear();
        expandedDatabaseIds_.clear();
    } else {
        for (const TaskListEntry& entry : input_.tasks) {
            // A task the user has opened is fetched again if a new input still lacks its tables.
            if (expandedTaskIds_.contains(entry.id) && needsTableLoad(entry)) {
                toLoad.append(entry.id);
            }
        }
    }
    // Set before the fetches start: one that answers at once leads back into setInput, which must
    // already see the new value.
    previousExpandAll_ = input_.expandAll;
    update();
    // With expandAll the list holds all tasks; startLoad drops those that need nothing or are
    // being loaded already.
    for (const QString& id : toLoad) startLoad(id);
}

// Hides QWidget::update(): a call inside this class syncs the whole tree with the current state
// instead of merely asking for a repaint. It starts no fetches, so startLoad can call it without
// going round in circles.
void TaskListPanel::update() {
    const bool chinese = input_.isChinese;
    title_->setText(text(Text::TaskListTitle, chinese));
    selectAll_->setText(text(Text::SelectAll, chinese));
    invert_->setText(text(Text::Invert, chinese));
    emptyText_->setText(text(Text::NoTasks, chinese));
    bool anyReady = false;
    for (const TaskListEntry& entry : input_.tasks) {
        for (const DatabaseNode& database : entry.databases) {
            if (isDatabaseReady(database)) anyReady = true;
        }
    }
    // The links act on ready tables alone, so they are hidden while there are none.
    links_->setVisible(anyReady);
    // Loading is tested first, so the list doesn't claim to have no tasks before the answer is in.
    // The cards below are synced whichever page is showing.
    if (input_.isLoading) {
        body_->setCurrentWidget(spinnerPage_);
    } else if (input_.tasks.isEmpty()) {
        body_->setCurrentWidget(emptyText_);
    } else {
        body_->setCurrentWidget(scroll_);
    }
    QList<QWidget*> order;
    QSet<QString> present;
    for (const TaskListEntry& entry : input_.tasks) {
        // One card per id; a repeated entry is skipped, so the first one counts.
        if (present.contains(entry.id)) continue;
        present.insert(entry.id);
        TaskCard*& card = cards_[entry.id];
        if (!card) card = new TaskCard(this, entry.id, cardsHolder_);
        card->update(entry);
        order.append(card);
    }
    for (auto it = cards_.begin(); it != cards_.end();) {
        // Removes the cards of tasks that are gone. Their ids stay among the expanded ones, so a
        // task that comes back is open again.
        if (!present.contains(it.key())) {
            cardsLayout_->removeWidget(it.value());
            it.value()->deleteLater();
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    placeInOrder(cardsLayout_, 0, order);
}

void TaskListPanel::toggleTask(const QString& taskId) {
    // remove() reports whether the task was open, so one call both tests and closes. A fetch
    // follows only when opening.
    if (expandedTaskIds_.remove(taskId)) {
        update();
        return;
    }
    expandedTaskIds_.insert(taskId);
    update();
    startLoad(taskId);
}

void TaskListPanel::toggleDatabase(const QString& databaseId) {
    if (!expandedDatabaseIds_.remove(databaseId)) expandedDatabaseIds_.insert(databaseId);
    update();
}

// Tables of databases that aren't ready are left out, so the select links can't pick anything the
// rows don't allow to be ticked.
QSet<QString> TaskListPanel::readyTableIds() const {
    QSet<QString> ids;
    for (const TaskListEntry& entry : input_.tasks) {
        for (const DatabaseNode& database : entry.databases) {
            if (!isDatabaseReady(database)) continue;
            for (const TableNode& table : database.tables) ids.insert(table.uiTableId);
        }
    }
    return ids;
}

void TaskListPanel::selectAll() { callbacks_.onSelectionChanged(readyTableIds()); }

void TaskListPanel::invertSelection() {
    // Ready a, b, c with b and x selected gives a, c. The id x, which isn't ready, is dropped as
    // well.
    callbacks_.onSelectionChanged(readyTableIds().subtract(input_.selectedTableIds));
}

void TaskListPanel::startLoad(const QString& taskId) {
    const TaskListEntry* entry = entryOf(taskId);
    // Entry missing, nothing to fetch, or a fetch under way: in each case nothing starts. The
    // entry is checked before update() and not used after it.
    if (!entry || !needsTableLoad(*entry) || loadingTaskIds_.contains(taskId)) return;
    // Marked before the task starts, so the card shows its spinner and a second call for the same
    // id is turned away.
    loadingTaskIds_.insert(taskId);
    update();
    startScreenTask(this, [this, taskId]() { return loadTaskTables(taskId); });
}

// The id is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the function is suspended.
QCoro::Task<> TaskListPanel::loadTaskTables(QString taskId) {
    QPointer<TaskListPanel> self(this);
    // Runs after success and failure alike. Without it the id would stay marked, the spinner would
    // keep turning, and the task could never be fetched again.
    auto finish = [self, taskId] {
        if (!self) return;
        self->loadingTaskIds_.remove(taskId);
        self->update();
    };
    try {
        QCoro::Task<std::optional<TaskListEntry>> loading = callbacks_.onLoadTask(taskId);
        std::optional<TaskListEntry> entry = co_await loading;
        // The panel is checked first, since callbacks_ belongs to it and it may have gone during
        // the wait. The id is still marked as loading here, so if the callback leads straight into
        // setInput, an entry that still lacks tables doesn't start another fetch at once.
        if (self && entry) callbacks_.onTaskEntryUpdated(*entry);
    } catch (...) {
        // The old entry stays; the panel shows nothing.
    }
    finish();
}

// Builds two parallel lists, where names[i] belongs to ids[i]. With onlySelected, tables outside
// the current selection are skipped.
void TaskListPanel::exportNodes(const QList<const TableNode*>& tables, bool onlySelected) {
    QStringList ids;
    QStringList names;
    for (const TableNode* table : tables) {
        if (onlySelected && !input_.selectedTableIds.contains(table->uiTableId)) continue;
        ids.append(table->uiTableId);
        names.append(displayTableName(table->name));
    }
    // Happens when none of the given tables is selected. The message callback is optional, unlike
    // onExportTables, which is called without a check.
    if (ids.isEmpty()) {
        if (callbacks_.showMessage) {
            callbacks_.showMessage(text(Text::SelectTablesToExport, input_.isChinese));
        }
        return;
    }
    callbacks_.onExportTables(ids, names);
}

void TaskListPanel::openTableMenu(const QString& taskId, const QString& databaseId, int row,
                                  QPoint globalPos) {
    const TaskListEntry* entry = entryOf(taskId);
    if (!entry) return;
    for (const DatabaseNode& database : entry->databases) {
        // The row number comes from the list as it was shown; if the input no longer has that row
        // or database, no menu opens.
        if (database.id != databaseId || row < 0 || row >= database.tables.size()) continue;
        // Copied, because the input may be replaced while the menu is open. The actions then still
        // refer to the table that was clicked.
        const TableNode table = database.tables[row];
        const bool chinese = input_.isChinese;
        QMenu* menu = makeMenu(this, QStringLiteral("table_menu"));
        connect(addEntry(menu, QStringLiteral("menu_export_sql"), QStyle::SP_DialogSaveButton,
                         text(Text::MenuExportSql, chinese)),
                &QAction::triggered, this, [this, table] {
                    // Export gets the display name, whereas the structure action below passes the
                    // raw table name.
                    callbacks_.onExportTables({table.uiTableId}, {displayTableName(table.name)});
                });
        connect(
            addEntry(menu, QStringLiteral("menu_table_structure"),
                     QStyle::SP_FileDialogDetailedView, text(Text::MenuTableStructure, chinese)),
            &QAction::triggered, this,
            [this, table] { callbacks_.onShowTableStructure(table.uiTableId, table.name); });
        menu->popup(globalPos);
        return;
    }
}

void TaskListPanel::openDatabaseMenu(const QString& taskId, const QString& databaseId,
                                     QPoint globalPos) {
    const TaskListEntry* entry = entryOf(taskId);
    if (!entry) return;
    for (const DatabaseNode& database : entry->databases) {
        if (database.id != databaseId || !isDatabaseReady(database)) continue;
        const bool chinese = input_.isChinese;
        QMenu* menu = makeMenu(this, QStringLiteral("database_menu"));
        // The actions capture this copy, so "export all" covers the tables as they were when the
        // menu opened.
        const QList<TableNode> tables = database.tables;
        for (const bool onlySelected : {false, true}) {
            QAction* action = addEntry(
                menu,
                onlySelected ? QStringLiteral("menu_export_selected")
                             : QStringLiteral("menu_export_all"),
                QStyle::SP_DialogSaveButton,
                text(onlySelected ? Text::MenuExportSelectedSql : Text::MenuExportAllSql, chinese));
            connect(action, &QAction::triggered, this, [this, tables, onlySelected] {
                // The pointers lead into the captured copy, which lives as long as the connection.
                // The selection, by contrast, is read when the entry is picked.
                QList<const TableNode*> nodes;
                for (const TableNode& table : tables) nodes.append(&table);
                exportNodes(nodes, onlySelected);
            });
        }
        menu->popup(globalPos);
        return;
    }
}

void TaskListPanel::openTaskMenu(const QString& taskId, QPoint globalPos) {
    const TaskListEntry* entry = entryOf(taskId);
    if (!entry) return;
    const bool chinese = input_.isChinese;
    bool anyReady = false;
    bool anyRunning = false;
    // Gathers the tables of all ready databases of the task, so one export can span several
    // databases.
    QList<TableNode> readyTables;
    for (const DatabaseNode& database : entry->databases) {
        if (isDatabaseReady(database)) {
            anyReady = true;
            readyTables.append(database.tables);
        }
        if (isRunning(database)) anyRunning = true;
    }
    const QString name = entry->name;
    QMenu* menu = makeMenu(this, QStringLiteral("task_menu"));
    if (anyReady) {
        for (const bool onlySelected : {false, true}) {
            QAction* action = addEntry(
                menu,
                onlySelected ? QStringLiteral("menu_export_selected")
                             : QStringLiteral("menu_export_all"),
                QStyle::SP_DialogSaveButton,
                text(onlySelected ? Text::MenuExportSelectedSql : Text::MenuExportAllSql, chinese));
            connect(action, &QAction::triggered, this, [this, readyTables, onlySelected] {
                QList<const TableNode*> nodes;
                for (const TableNode& table : readyTables) nodes.append(&table);
                exportNodes(nodes, onlySelected);
            });
        }
    }
    // Offered for scans only, whereas the button in a database row appears for any running
    // database.
    if (entry->type == u"scan" && anyRunning) {
        connect(addEntry(menu, QStringLiteral("menu_cancel_scan"), QStyle::SP_BrowserStop,
                         text(Text::MenuCancelScan, chinese)),
                &QAction::triggered, this, [this, taskId] { confirmCancel(taskId, nullptr); });
    }
    if ((entry->type == u"recovery" || entry->type == u"scan") && anyReady) {
        connect(addEntry(menu, QStringLiteral("menu_edit"), QStyle::SP_FileDialogContentsView,
                         text(Text::MenuEdit, chinese)),
                &QAction::triggered, this, [this, taskId] { callbacks_.onEditTask(taskId); });
    }
    // The one entry without a condition, so the task menu is never empty.
    QAction* remove = addEntry(menu, QStringLiteral("menu_delete_task"), QStyle::SP_TrashIcon,
                               text(Text::MenuDeleteTask, chinese));
    connect(remove, &QAction::triggered, this,
            [this, taskId, name] { confirmDelete(taskId, name); });
    menu->popup(globalPos);
}

// Serves the row's button and the task menu. With a button the message differs, and the button
// must still be showing when the answer comes.
void TaskListPanel::confirmCancel(const QString& taskId, QWidget* button) {
    const bool chinese = input_.isChinese;
    // The dialog is awaited, and the panel or the row may be destroyed meanwhile; the guarded
    // pointers then turn null instead of dangling.
    QPointer<TaskListPanel> self(this);
    const bool fromButton = button != nullptr;
    QPointer<QWidget> source(button);
    startScreenTask(this, [self, source, taskId, chinese, fromButton]() -> QCoro::Task<> {
        QCoro::Task<bool> asking = confirmAction(
            self, chinese, text(Text::ConfirmCancelTitle, chinese),
            text(fromButton ? Text::ConfirmCancelButtonMessage : Text::ConfirmCancelMessage,
                 chinese),
            text(Text::CancelScanCaption, chinese), ConfirmOptions{false, true});
        const bool yes = co_await asking;
        if (!yes || !self) co_return;
        // The row hides its button once its database stops running. A "yes" given after the scan
        // has ended is therefore dropped instead of cancelling something already finished.
        if (fromButton && (!source || !source->isVisible())) co_return;
        self->callbacks_.onCancelTask(taskId);
    });
}

void TaskListPanel::confirmDelete(const QString& taskId, const QString& taskName) {
    // Language and name are fixed when the question is asked, so the text doesn't depend on inputs
    // arriving while it is open.
    const bool chinese = input_.isChinese;
    QPointer<TaskListPanel> self(this);
    startScreenTask(this, [self, taskId, taskName, chinese]() -> QCoro::Task<> {
        QCoro::Task<bool> asking =
            confirmAction(self, chinese, text(Text::ConfirmDeleteTitle, chinese),
                          deleteTaskConfirmText(chinese, taskName),
                          text(Text::DeleteCaption, chinese), ConfirmOptions{true, false});
        const bool yes = co_await asking;
        // The callback gets just the id. The card disappears when a later input no longer lists
        // the task, not here.
        if (yes && self) self->callbacks_.onDeleteTask(taskId);
    });
}

}  // namespace varnholt::ui
