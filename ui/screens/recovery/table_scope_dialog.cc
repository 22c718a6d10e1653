/*
 * Shows the databases and tables of a task, lets the user tick tables and choose where each
 * database's structure comes from, and returns the chosen table ids. TableScopeBody owns the
 * TableScopeState, and the sections, chips and counter are views of it. A click changes the state
 * first and then refreshes the views it touches. A structure change may also wait for the service
 * or for a file, with the widgets refreshed before and after the wait. showTableScopeDialog()
 * builds the overlay, body and frame, attaches them to each other and then waits for confirm() or
 * dismiss() to finish the overlay.
 */
#include "ui/screens/recovery/table_scope_dialog.h"

#include "ui/screens/kit/app_scope.h"

#include "ui/bridge/background.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/work_root.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/scope_controls.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"
#include "ui/service/structure_sql_file.h"

#include <qcoro/qcorofuture.h>

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace varnholt::ui {

// One line cut with an ellipsis at whatever width it is given; the full text is its tooltip
// and its "fullText" property.
class ElidingLabel : public QLabel {
  public:
    explicit ElidingLabel(QWidget* parent) : QLabel(parent) {
        // The Ignored policy keeps the text's length out of the layout. A long name cannot widen
        // the dialog, and setting a shorter text on resize does not ask for another width.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(24);
    }
    void setFullText(const QString& text) {
        // The same text is skipped only while something is shown. Changes of width come through
        // resizeEvent() instead.
        if (text == full_ && !QLabel::text().isEmpty()) return;
        full_ = text;
        setToolTip(text);
        setProperty("fullText", text);
        elide();
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

  private:
    void elide() {
        // Never elides for less than the minimum width, so a label that has not been laid out yet
        // still gets a usable cut.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(24, width())));
    }
    QString full_;
};

// The chips of one database, placed by scopeGrid from the width they are given.
class ChipGrid : public QWidget {
  public:
    explicit ChipGrid(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("scope_grid"));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Without this flag the parent layout would not take the height from heightForWidth(), and
        // rows that wrap at a narrow width would not get their space.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The flag is an input of scopeGrid(), so the columns may change at the same width. The chips
    // are therefore placed at once, and updateGeometry() makes the layout ask for the new height.
    void setMaximized(bool maximized) {
        if (maximized_ == maximized) return;
        maximized_ = maximized;
        place();
        updateGeometry();
    }
    // The grid keeps pointers only and deletes nothing here. Whoever replaces the chips deletes
    // the old ones after taking them out of this list.
    void setChips(QList<ScopeCheckChip*> chips) {
        chips_ = std::move(chips);
        place();
        updateGeometry();
    }
    const QList<ScopeCheckChip*>& chips() const { return chips_; }
    ScopeGrid grid() const { return scopeGrid(width(), maximized_); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (chips_.isEmpty()) return 0;
        const ScopeGrid grid = scopeGrid(width, maximized_);
        // Rounds the number of rows up: 7 chips in 3 columns give (7 + 3 - 1) / 3 = 3 rows. With
        // chips 44 high the result is 3 * 44 + 2 * 8 = 148. The columns must be at least 1.
        const qsizetype rows = (chips_.size() + grid.columns - 1) / grid.columns;
        return static_cast<int>(rows * chipHeight() + (rows - 1) * 8);
    }
    QSize sizeHint() const override { return {400, heightForWidth(400)}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

  protected:
    void resizeEvent(QResizeEvent*) override { place(); }

  private:
    // Two lines of text plus 12 pixels, of which the chip's own top and bottom margins take 8. It
    // has to agree with the two-line limit of ScopeCheckChip.
    int chipHeight() const { return 2 * fontMetrics().height() + 12; }
    void place() {
        const ScopeGrid grid = scopeGrid(width(), maximized_);
        const int height = chipHeight();
        for (qsizetype i = 0; i < chips_.size(); ++i) {
            const qsizetype row = i / grid.columns;
            const qsizetype column = i % grid.columns;
            const double left = column * (grid.cellWidth + 8);
            // Both edges are rounded from the exact position, not the width, so rounding errors do
            // not add up along a row. With cells of 100.4 the chips span 0 to 100, 108 to 209 and
            // 217 to 317.
            const int x = static_cast<int>(std::lround(left));
            const int right = static_cast<int>(std::lround(left + grid.cellWidth));
            chips_[i]->setGeometry(x, static_cast<int>(row * (height + 8)), right - x, height);
        }
    }

    QList<ScopeCheckChip*> chips_;
    bool maximized_ = false;
};

// One database: its header (box, name, source selector, count, expand button), the status of
// its SQL file and the grid of its visible tables.
class ScopeSection : public QFrame {
  public:
    // Creates the widgets without their content, which refresh() fills in. The body's list_ must
    // exist already because it becomes the parent.
    ScopeSection(TableScopeBody* body, int databaseIndex)
        : QFrame(body->list_), body_(body), index_(databaseIndex) {
        const DatabaseNode& db = database();
        setObjectName(QStringLiteral("scope_section_%1").arg(databaseIndex));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        column->setSpacing(6);
        header_ = new QWidget(this);
        header_->setObjectName(QStringLiteral("scope_header"));
        // The body handles presses on the header and finds the section again through the
        // sectionIndex property, so the filter and the property belong together.
        header_->installEventFilter(body);
        header_->setProperty("sectionIndex", databaseIndex);
        auto* row = new QHBoxLayout(header_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        box_ = new DatabaseCheckBox(header_);
        box_->setObjectName(QStringLiteral("scope_database_box"));
        name_ = new ElidingLabel(header_);
        name_->setObjectName(QStringLiteral("scope_database_name"));
        QFont bold;
        bold.setBold(true);
        setOwnFont(name_, bold);
        selector_ = new StructureSourceSelector(header_);
        tag_ = new QLabel(header_);
        tag_->setObjectName(QStringLiteral("scope_table_count"));
        tag_->setStyleSheet(QStringLiteral(
            "QLabel { border: 1px solid palette(mid); border-radius: 8px; padding: 0 6px; }"));
        setOwnFont(tag_, QFont(), darkTextFont(TextStyle::BodySmall));
        expand_ = new QToolButton(header_);
        expand_->setObjectName(QStringLiteral("scope_expand"));
        expand_->setAutoRaise(true);
        row->addWidget(box_);
        row->addWidget(name_, 1);
        row->addWidget(selector_);
        row->addWidget(tag_);
        row->addWidget(expand_);
        column->addWidget(header_);

        status_ = new QWidget(this);
        status_->setObjectName(QStringLiteral("scope_sql_status"));
        auto* statusRow = new QHBoxLayout(status_);
        statusRow->setContentsMargins(28, 0, 0, 0);
        spinner_ = makeSpinner(16, status_);
        statusText_ = new ElidingLabel(status_);
        statusText_->setObjectName(QStringLiteral("scope_sql_status_text"));
        statusRow->addWidget(spinner_);
        statusRow->addWidget(statusText_, 1);
        column->addWidget(status_);

        grid_ = new ChipGrid(this);
        column->addWidget(grid_);
        noTables_ = new QLabel(this);
        noTables_->setObjectName(QStringLiteral("scope_section_no_tables"));
        noTables_->setWordWrap(true);
        column->addWidget(noTables_);

        // Both requests go to the same handler. The direction is not passed on, because the state
        // decides from the database alone what a click on the box does.
        QObject::connect(box_, &DatabaseCheckBox::tickAllRequested, this,
                         [this] { body_->clickDatabase(this); });
        QObject::connect(box_, &DatabaseCheckBox::clearRequested, this,
                         [this] { body_->clickDatabase(this); });
        QObject::connect(expand_, &QToolButton::clicked, this, [this] { toggleExpanded(); });
        QObject::connect(selector_, &StructureSourceSelector::systemChosen, this, [this] {
            // The body and the index are captured by value, so the coroutine works on the body and
            // does not need this section, which buildSections() may delete.
            startScreenTask(this, [body = body_, index = index_] {
                return body->setStructureSource(index, QStringLiteral("system"));
            });
        });
        QObject::connect(selector_, &StructureSourceSelector::customChosen, this, [this] {
            startScreenTask(this, [body = body_, index = index_] {
                return body->setStructureSource(index, QStringLiteral("custom"));
            });
        });
        QObject::connect(selector_, &StructureSourceSelector::pickRequested, this, [this] {
            startScreenTask(
                this, [body = body_, index = index_] { return body->pickStructureSql(index); });
        });
        (void)db;
    }

    // The index counts in the entry's full database list, not among the visible ones. The node is
    // looked up on each call, so the section holds no pointer into the state.
    const DatabaseNode& database() const { return body_->state_.entry().databases[index_]; }
    int index() const { return index_; }
    ChipGrid* grid() const { return grid_; }

    void toggleExpanded() {
        // The flag lives in the state under the database's id, so it outlasts a rebuild of the
        // sections.
        body_->state_.setExpanded(database().id, !body_->state_.expanded(database().id));
        refresh();
    }

    // Everything of the section from the state; chips are made again only when the visible
    // tables or the expanded flag changed.
    void refresh() {
        const TableScopeState& state = body_->state_;
        const DatabaseNode& db = database();
        const DatabaseScopeSelection scope = state.scopeOf(db.name);
        const QList<TableNode> visible = state.visibleTablesOf(db);
        const bool chinese = body_->isChinese_;
        name_->setFullText(db.name);
        // While the database is busy its source cannot be changed. Picking is always offered here,
        // so the pick button depends on the custom source alone.
        selector_->showSource(chinese, scope.structureSource, !scope.busy, true);
        tag_->setText(tableCountTag(visible.size(), chinese));
        const bool expanded = state.expanded(db.id);
        expand_->setIcon(
            style()->standardIcon(expanded ? QStyle::SP_ArrowUp : QStyle::SP_ArrowDown));
        expand_->setProperty("expanded", expanded);
        // The recovered structure has no status line. A custom source shows one while it is busy
        // or once a file name is known, so choosing "custom" without a file leaves the line
        // hidden.
        const bool showStatus = scope.custom() && (scope.busy || scope.sqlFileName.has_value());
        status_->setVisible(showStatus);
        if (showStatus) {
            spinner_->setVisible(scope.busy);
            statusText_->setVisible(!scope.busy);
            if (!scope.busy) {
                const QString found =
                    scope.matchedTableNames.isEmpty()
                        ? text(Text::ScopeNoTables, chinese)
                        : recoverableFoundText(scope.matchedTableNames.size(), chinese);
                const QString line =
                    scope.sqlFileName.value_or(QString()) + QStringLiteral(" · ") + found;
                statusText_->setFullText(line);
            }
        }
        QStringList ids;
        ids.reserve(visible.size());
        for (const TableNode& table : visible) ids << table.uiTableId;
        // A collapsed section counts as showing no tables. Collapsing therefore deletes its chips
        // and expanding makes them anew, while the ticks stay in the state.
        if (!expanded) ids.clear();
        // The comparison covers order as well as content. Going from tables a, b, c to a, c
        // rebuilds the chips, while a change of ticks, language or window size keeps them.
        if (ids != shownIds_) {
            // The grid lets go of the old chips before they are deleted.
            const QList<ScopeCheckChip*> old = grid_->chips();
            grid_->setChips({});
            qDeleteAll(old);
            chips_.clear();
            QList<ScopeCheckChip*> chips;
            chips.reserve(ids.size());
            if (expanded) {
                for (const TableNode& table : visible) {
                    // The chip starts with the tick the state holds, so ticks made before a
                    // collapse or a change of source reappear if the state still has them.
                    auto* chip = new ScopeCheckChip(
                        table.name, state.selectedTableIds().contains(table.uiTableId), grid_);
                    chip->setProperty("uiTableId", table.uiTableId);
                    QObject::connect(chip, &ScopeCheckChip::tickRequested, this,
                                     [this, id = table.uiTableId](bool ticked) {
                                         body_->tickTable(this, id, ticked);
                                     });
                    // A child added to a parent that is already visible stays hidden until it is
                    // shown explicitly.
                    chip->show();
                    chips << chip;
                    chips_.insert(table.uiTableId, chip);
                }
            }
            grid_->setChips(chips);
            shownIds_ = ids;
        }
        grid_->setMaximized(state.maximized());
        grid_->setVisible(expanded && !visible.isEmpty());
        noTables_->setText(text(Text::ScopeNoTables, chinese));
        // The text appears only for an expanded custom source. With the recovered structure, a
        // database without tables shows its header alone.
        noTables_->setVisible(expanded && visible.isEmpty() && scope.custom());
        // Hands over the count already worked out, which saves filtering the tables a second time.
        refreshTicks(visible.size());
    }

    // The chips' ticks and the database box only (a tick changes no more than these).
    void refreshTicks(std::optional<qsizetype> visibleCount = std::nullopt) {
        const TableScopeState& state = body_->state_;
        const DatabaseNode& db = database();
        for (auto chip = chips_.cbegin(); chip != chips_.cend(); ++chip) {
            chip.value()->setTicked(state.selectedTableIds().contains(chip.key()));
        }
        const qsizetype visible = visibleCount ? *visibleCount : state.visibleTablesOf(db).size();
        box_->showCounts(state.tickedVisibleCount(db), visible);
        // The box is disabled while an answer is awaited, and also when no visible table is left
        // for it to act on.
        box_->setEnabled(!state.scopeOf(db.name).busy && visible > 0);
    }

    void refreshTick(const QString& uiTableId) {
        // A table without a chip, as in a collapsed section, gives null here and only the box's
        // counts are updated. Whether the box is enabled is left alone, since a single tick
        // changes neither the busy flag nor the visible tables.
        if (ScopeCheckChip* chip = chips_.value(uiTableId)) {
            chip->setTicked(body_->state_.selectedTableIds().contains(uiTableId));
        }
        const TableScopeState& state = body_->state_;
        const DatabaseNode& db = database();
        box_->showCounts(state.tickedVisibleCount(db), state.visibleTablesOf(db).size());
    }

  private:
    TableScopeBody* body_;
    int index_;
    QWidget* header_;
    DatabaseCheckBox* box_;
    ElidingLabel* name_;
    StructureSourceSelector* selector_;
    QLabel* tag_;
    QToolButton* expand_;
    QWidget* status_;
    QWidget* spinner_;
    ElidingLabel* statusText_;
    ChipGrid* grid_;
    QLabel* noTables_;
    // Finds a chip by its table id. The chips are children of grid_, and refresh() clears this map
    // whenever it deletes them.
    QHash<QString, ScopeCheckChip*> chips_;
    // The ids of the chips now in the grid, in display order; empty while the section is
    // collapsed. refresh() compares against it to decide on a rebuild.
    QStringList shownIds_;
};

TableScopeBody::TableScopeBody(RecoveryApi& api, bool isChinese, TaskListEntry entry,
                               QString taskId, QSet<QString> initialTableIds,
                               QSet<QString> initialDatabaseIds)
    : api_(api),
      isChinese_(isChinese),
      taskId_(std::move(taskId)),
      state_(std::move(entry), std::move(initialTableIds), std::move(initialDatabaseIds)) {
    setObjectName(QStringLiteral("table_scope"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* hint = new QLabel(text(Text::ScopeHint, isChinese), this);
    hint->setObjectName(QStringLiteral("scope_hint"));
    column->addWidget(hint);

    auto* tools = new QHBoxLayout;
    tools->setSpacing(4);
    // Each tool runs its action on the state and then refreshes everything, since it may touch any
    // section. The action is copied into the click handler because the parameter is gone by the
    // time of a click. The object name is also the key by which setChinese() finds the button.
    const auto addTool = [&](Text caption, const char* name, auto action) {
        QPushButton* button = makeButton(text(caption, isChinese), ButtonRole::Text, this);
        button->setObjectName(QLatin1String(name));
        connect(button, &QPushButton::clicked, this, [this, action] {
            runGuarded(this, [this, action] {
                action();
                refreshAll();
            });
        });
        tools->addWidget(button);
    };
    addTool(Text::ScopeSelectAll, "scope_select_all", [this] { state_.selectAll(); });
    addTool(Text::ScopeInvert, "scope_invert", [this] { state_.invert(); });
    addTool(Text::ScopeSelectNone, "scope_select_none", [this] { state_.selectNone(); });
    tools->addSpacing(16);
    addTool(Text::ScopeExpandAll, "scope_expand_all", [this] { state_.setAllExpanded(true); });
    addTool(Text::ScopeCollapseAll, "scope_collapse_all", [this] { state_.setAllExpanded(false); });
    tools->addSpacing(16);
    counter_ = new QLabel(this);
    counter_->setObjectName(QStringLiteral("scope_counter"));
    tools->addWidget(counter_);
    tools->addStretch(1);
    column->addLayout(tools);

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("scope_box"));
    box->setStyleSheet(
        QStringLiteral("#scope_box { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    scroll_ = new QScrollArea(box);
    scroll_->setObjectName(QStringLiteral("scope_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The list always takes the width of the viewport: names are elided and chips wrap into rows
    // instead of scrolling sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("scope_list"));
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    scroll_->setWidget(list_);
    boxLayout->addWidget(scroll_);
    empty_ = new QLabel(text(Text::ScopeNoTables, isChinese), box);
    empty_->setObjectName(QStringLiteral("scope_empty"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    boxLayout->addWidget(empty_);
    column->addWidget(box, 1);
    // Comes last because the sections need list_ and listLayout_, and the refresh writes to
    // counter_. buildSections() makes blank sections and refreshAll() fills them.
    buildSections();
    refreshAll();
}

TableScopeBody::~TableScopeBody() = default;

QSize TableScopeBody::frameSize(const QWidget* window) const {
    // Leaves 20 pixels on each side when maximized: a window of 1280 x 800 gives 1240 x 760. The
    // floor is 320 x 240, and without a window the normal size is used.
    if (!state_.maximized() || !window) return {640, 560};
    return {std::max(320, window->width() - 40), std::max(240, window->height() - 40)};
}

// To be called once the frame is in the overlay, because it sizes and centres the frame at once.
// The filter on the overlay keeps the frame centred when the window is resized.
void TableScopeBody::attach(DialogOverlay* overlay, DialogFrame* frame, QToolButton* maximize) {
    overlay_ = overlay;
    frame_ = frame;
    maximize_ = maximize;
    overlay->installEventFilter(this);
    connect(maximize, &QToolButton::clicked, this, [this] {
        state_.setMaximized(!state_.maximized());
        refreshMaximize();
        // Only the grids depend on the flag, so texts, ticks and chips need no full refresh.
        for (ScopeSection* section : sections_) section->grid()->setMaximized(state_.maximized());
    });
    refreshMaximize();
}

void TableScopeBody::setChinese(bool chinese) {
    if (chinese == isChinese_) return;
    // Set before any text is written, because refreshMaximize() and the sections read this member.
    isChinese_ = chinese;
    const std::pair<Text, const char*> captions[] = {
        {Text::ScopeSelectAll, "scope_select_all"},
        {Text::ScopeInvert, "scope_invert"},
        {Text::ScopeSelectNone, "scope_select_none"},
        {Text::ScopeExpandAll, "scope_expand_all"},
        {Text::ScopeCollapseAll, "scope_collapse_all"}};
    // The captions are found by object name, so a button renamed in the constructor has to be
    // renamed here too; otherwise it silently keeps its old language.
    for (const auto& [caption, name] : captions) {
        if (auto* button = findChild<QPushButton*>(QLatin1String(name))) {
            button->setText(text(caption, chinese));
        }
    }
    if (auto* hint = findChild<QLabel*>(QStringLiteral("scope_hint"))) {
        hint->setText(text(Text::ScopeHint, chinese));
    }
    empty_->setText(text(Text::ScopeNoTables, chinese));
    if (frame_) {
        // The title and the action buttons belong to the frame, not to this body, so they are
        // searched from there.
        if (auto* title = frame_->findChild<QLabel*>(QStringLiteral("dialog_title"))) {
            title->setText(text(Text::ScopeTitle, chinese));
        }
        if (auto* cancel = frame_->findChild<QPushButton*>(QStringLiteral("scope_cancel"))) {
            cancel->setText(text(Text::Cancel, chinese));
        }
        if (auto* start = frame_->findChild<QPushButton*>(QStringLiteral("scope_start"))) {
            start->setText(text(Text::ScopeStart, chinese));
        }
    }
    refreshMaximize();
    refreshAll();
}

void TableScopeBody::refreshMaximize() {
    if (maximize_) {
        maximize_->setToolTip(
            text(state_.maximized() ? Text::ScopeRestore : Text::ScopeMaximize, isChinese_));
        maximize_->setIcon(style()->standardIcon(
            state_.maximized() ? QStyle::SP_TitleBarNormalButton : QStyle::SP_TitleBarMaxButton));
    }
    if (frame_ && overlay_) {
        // The size has to be set before the move, which centres by the new size. In an overlay of
        // 1280 x 800, a frame of 640 x 560 goes to (320, 120).
        frame_->setFixedSize(frameSize(overlay_));
        frame_->move((overlay_->width() - frame_->width()) / 2,
                     (overlay_->height() - frame_->height()) / 2);
    }
}

bool TableScopeBody::eventFilter(QObject* watched, QEvent* event) {
    if (watched == overlay_ && event->type() == QEvent::Resize) {
        // The event is not consumed: it runs on to the base call below, and the overlay still
        // handles its own resize.
        refreshMaximize();
    } else if (event->type() == QEvent::MouseButtonPress) {
        // A click anywhere on a section's header (not on its controls) toggles the section.
        const QVariant index = watched->property("sectionIndex");
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The overlay carries no sectionIndex, so a press on it falls through, as does any button
        // but the left. A press used for toggling is consumed.
        if (index.isValid() && mouse->button() == Qt::LeftButton) {
            for (ScopeSection* section : sections_) {
                if (section->index() == index.toInt()) section->toggleExpanded();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TableScopeBody::buildSections() {
    // Deleting a section also takes it out of the layout, so the loop below finds only the
    // dividers and the stretch. The stretch has no widget, and deleting null does nothing.
    for (ScopeSection* section : sections_) delete section;
    sections_.clear();
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<const DatabaseNode*> visible = state_.visibleDatabases();
    const QList<DatabaseNode>& all = state_.entry().databases;
    for (const DatabaseNode* database : visible) {
        // A divider goes before each section except the first, so 3 databases get 2 dividers.
        if (!sections_.empty()) {
            auto* divider = new QFrame(list_);
            divider->setFrameShape(QFrame::HLine);
            divider->setStyleSheet(QStringLiteral("color: palette(mid);"));
            listLayout_->addWidget(divider);
        }
        // Turns the pointer into an index of the full list: if the first visible database is the
        // third of the entry, its index is 2. This holds only as long as visibleDatabases()
        // returns pointers into that same list.
        auto* section = new ScopeSection(this, static_cast<int>(database - all.constData()));
        listLayout_->addWidget(section);
        sections_.push_back(section);
    }
    // Takes up the spare height, so that a few sections stay at the top instead of being spread
    // out.
    listLayout_->addStretch(1);
    scroll_->setVisible(!sections_.empty());
    empty_->setVisible(sections_.empty());
}

void TableScopeBody::refreshAll() {
    // Sections are rebuilt when their number no longer matches the visible databases; otherwise
    // they stay and are updated in place. The refresh has to follow, because new sections are
    // blank.
    if (static_cast<qsizetype>(sections_.size()) != state_.visibleDatabases().size()) {
        buildSections();
    }
    for (ScopeSection* section : sections_) section->refresh();
    refreshCounter();
}

void TableScopeBody::refreshCounter() {
    counter_->setText(scopeCounterText(state_.selectedTableIds().size(),
                                       state_.countVisibleTables(), isChinese_));
}

// Updates just the one chip, the database box and the counter, so a tick in a long list does not
// walk through every section.
void TableScopeBody::tickTable(ScopeSection* section, const QString& uiTableId, bool ticked) {
    state_.setTableTicked(section->database(), uiTableId, ticked);
    section->refreshTick(uiTableId);
    // Sections of the same database name share nothing but their scope; a tick is its own.
    refreshCounter();
}

void TableScopeBody::clickDatabase(ScopeSection* section) {
    state_.clickDatabase(section->database());
    section->refreshTicks();
    refreshCounter();
}

QCoro::Task<> TableScopeBody::setStructureSource(int databaseIndex, QString source) {
    // The dialog can be closed during a wait, which destroys the body. After each co_await this
    // pointer is checked before any member is touched.
    QPointer<TableScopeBody> self(this);
    // A copy, so the coroutine does not hold a reference into the state across the wait.
    const DatabaseNode database = state_.entry().databases[databaseIndex];
    // When the state refuses the change, the call ends with nothing refreshed and nothing sent.
    if (!state_.beginStructureSource(database, source)) co_return;
    // Shows the new state before the wait, so that the selector is already blocked if the database
    // is busy.
    refreshAll();
    // Choosing "custom" sends nothing to the service. The service is asked only when
    // pickStructureSql() has a file to send.
    if (source != QLatin1String("system")) {
        state_.applyCustomSource(database);
        refreshAll();
        co_return;
    }
    QVariantMap answer;
    try {
        // Every call is made in its own statement and awaited alone: temporaries inside an
        // awaited expression are not safe with this compiler's coroutines.
        QCoro::Task<QVariantMap> call =
            api_.applyStructureSql(taskId_, QStringLiteral("system"), database.name);
        answer = co_await std::move(call);
    } catch (const std::exception& error) {
        if (!self) co_return;
        // Ends the busy state before the refresh; otherwise the selector would stay blocked and
        // the source could not be tried again.
        state_.endBusy(database.name);
        refreshAll();
        notice(errorTextForDisplay(error, isChinese_));
        co_return;
    }
    if (!self) co_return;
    state_.applySystemAnswer(database, answer);
    refreshAll();
}

QCoro::Task<> TableScopeBody::pickStructureSql(int databaseIndex) {
    QPointer<TableScopeBody> self(this);
    const DatabaseNode database = state_.entry().databases[databaseIndex];
    QStringList extensions;
    extensions << QStringLiteral("sql");
    QCoro::Task<QStringList> picking = FilePicker::current().pickFile(
        this, text(Text::ScopeSqlPickerTitle, isChinese_), extensions);
    const QStringList answerPaths = co_await std::move(picking);
    const QStringList picked = pickedPaths(answerPaths);
    // A picker closed without a choice ends here. The database is marked busy only afterwards, so
    // there is nothing to undo.
    if (!self || picked.isEmpty()) co_return;
    const QString path = picked.first();
    state_.beginBusy(database.name);
    refreshAll();
    QVariantMap answer;
    try {
        // Reads the file off the UI thread so that the dialog keeps responding. The path is copied
        // into the worker, and a failed read is raised at the co_await and handled like a failed
        // call.
        QFuture<QString> reading = runInBackground([path] { return readStructureSqlFile(path); });
        const QString sql = co_await reading;
        // The read is a wait of its own, so the body is checked again before taskId_ and api_ are
        // used.
        if (!self) co_return;
        QCoro::Task<QVariantMap> call =
            api_.applyStructureSql(taskId_, QStringLiteral("custom"), database.name, sql);
        answer = co_await std::move(call);
    } catch (const std::exception& error) {
        if (!self) co_return;
        state_.endBusy(database.name);
        refreshAll();
        notice(errorTextForDisplay(error, isChinese_));
        co_return;
    }
    if (!self) co_return;
    // Only the file's name is kept for the status line, so "dumps/shop.sql" shows as "shop.sql".
    // When no table was found the source still gets its refresh, and the notice follows.
    const bool found = state_.applyCustomAnswer(database, answer, QFileInfo(path).fileName());
    refreshAll();
    if (!found) notice(text(Text::ScopeNoTables, isChinese_));
}

void TableScopeBody::confirm() {
    const QStringList ids = state_.collectSelectedTableIds();
    // An empty selection keeps the dialog open, so a confirmed result always holds at least one
    // id.
    if (ids.isEmpty()) {
        notice(text(Text::ScopeSelectAtLeastOne, isChinese_));
        return;
    }
    writeSelectionLog(QStringLiteral("confirm taskId=%1 tables=%2").arg(taskId_).arg(ids.size()));
    // Must be stored before the overlay is finished, because showTableScopeDialog() reads it as
    // soon as its wait ends.
    result_ = ids;
    finishOverlay(true);
}

// Cancel and the close button share dismiss() and its question. They differ only in the log line,
// which just Cancel writes.
void TableScopeBody::cancel() {
    startScreenTask(this, [this] { return dismiss(true); });
}

void TableScopeBody::closeByButton() {
    startScreenTask(this, [this] { return dismiss(false); });
}

QCoro::Task<> TableScopeBody::dismiss(bool logCancel) {
    // A dismissal that deletes the task and its analysis is asked for first.
    if (dismissalDiscards_) {
        // While the question is open, a second Cancel or close does not open another one. The flag
        // is cleared on either answer, so a user who declines can dismiss the dialog later.
        if (asking_) co_return;
        QPointer<TableScopeBody> self(this);
        asking_ = true;
        QCoro::Task<bool> asking =
            confirmAction(this, isChinese_, text(Text::ScopeDiscardTitle, isChinese_),
                          text(Text::ScopeDiscardMessage, isChinese_),
                          text(Text::ScopeDiscardCaption, isChinese_), {.destructive = true});
        const bool discard = co_await std::move(asking);
        if (!self) co_return;
        asking_ = false;
        if (!discard) co_return;
    }
    // Written only once the dismissal is final; a declined question leaves no cancel line.
    if (logCancel) writeSelectionLog(QStringLiteral("cancel taskId=") + taskId_);
    finishOverlay(false);
}

void TableScopeBody::writeSelectionLog(const QString& line) {
    // Started, never awaited: a line that cannot be written holds nothing up.
    [](QString line, QString taskId) -> QCoro::Task<> {
        try {
            QCoro::Task<QString> resolving = resolveWorkRoot();
            const QString root = co_await std::move(resolving);
            const QString scope = QStringLiteral("ui.tableSelection");
            (void)TaskLogger::forFile(root).info(scope, line);
            // The line goes to the log of the work root first, and also to the task's own log if a
            // logger for that task is found.
            if (TaskLogger* logger = TaskLogger::findForTask(root, taskId)) {
                (void)logger->info(scope, line);
            }
        } catch (...) {
        }
    }(line, taskId_);
}

void TableScopeBody::notice(const QString& text) { showNotice(this, text); }

void TableScopeBody::finishOverlay(bool answer) {
    // Does nothing when the overlay is already gone, since the cast of a null pointer gives null.
    // Otherwise it ends the exec() that showTableScopeDialog() waits on, with true for a
    // confirmation and false for a dismissal.
    if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data())) overlay->finish(answer);
}

QCoro::Task<std::optional<QStringList>> showTableScopeDialog(QWidget* context, RecoveryApi& api,
                                                             QSet<QString> initialDatabaseIds,
                                                             QSet<QString> initialTableIds,
                                                             bool isChinese, TaskListEntry entry,
                                                             QString taskId,
                                                             bool dismissalDiscards) {
    // No Escape: one key must not end an analysis that a dismissal may delete.
    auto* overlay = new DialogOverlay(context, {.closeOnBarrier = false, .closeOnEscape = false});
    QPointer<DialogOverlay> guard(overlay);
    // The constructor takes the table ids before the database ids, the reverse of this function's
    // own parameters. Both are sets of strings, so the compiler would not notice a swap.
    auto* body = new TableScopeBody(api, isChinese, std::move(entry), std::move(taskId),
                                    std::move(initialTableIds), std::move(initialDatabaseIds));
    // The body may be destroyed together with the dialog, so the close handler and the code after
    // exec() go through this guard.
    QPointer<TableScopeBody> bodyGuard(body);
    body->setDismissalDiscards(dismissalDiscards);
    auto* maximize = new QToolButton;
    maximize->setObjectName(QStringLiteral("scope_maximize"));
    maximize->setAutoRaise(true);
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QPushButton* cancel = makeButton(text(Text::Cancel, isChinese), ButtonRole::Text, actions);
    cancel->setObjectName(QStringLiteral("scope_cancel"));
    QPushButton* start = makeButton(text(Text::ScopeStart, isChinese), ButtonRole::Filled, actions);
    start->setObjectName(QStringLiteral("scope_start"));
    row->addWidget(cancel);
    row->addSpacing(12);
    row->addWidget(start);
    QObject::connect(cancel, &QPushButton::clicked, body, [body] { body->cancel(); });
    QObject::connect(start, &QPushButton::clicked, body, [body] { body->confirm(); });
    // Sized from the overlay's host, the same rule refreshMaximize() applies later from the
    // overlay itself.
    const QSize size = body->frameSize(overlayHost(context));
    DialogFrameLayout layout;
    layout.width = size.width();
    layout.height = size.height();
    layout.title = text(Text::ScopeTitle, isChinese);
    layout.body = body;
    layout.actions = {actions};
    layout.onClose = [bodyGuard] {
        if (bodyGuard) bodyGuard->closeByButton();
    };
    layout.headerWidgets = {maximize};
    auto* frame = new DialogFrame(std::move(layout));
    overlay->setFrame(frame);
    // Comes after setFrame(), because it moves the frame within the overlay, and before exec(), so
    // the first view is already centred.
    body->attach(overlay, frame, maximize);
    if (AppScope* scope = AppScope::current()) {
        // With the body as context the connection ends when the body is destroyed. Without an
        // AppScope the dialog keeps the language it was opened in.
        QObject::connect(scope, &AppScope::languageChanged, body,
                         [body](bool chinese) { body->setChinese(chinese); });
    }
    const bool confirmed = co_await overlay->exec();
    // A dismissal and a body destroyed during the wait both give nullopt, which the caller can
    // tell from a selection because a confirmed list is never empty.
    if (!confirmed || !bodyGuard) co_return std::nullopt;
    co_return bodyGuard->result();
}

}  // namespace varnholt::ui
