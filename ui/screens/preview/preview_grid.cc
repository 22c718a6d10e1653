/*
 * Shows one page of JSON rows as a read-only table whose cells are turned into text when the rows
 * arrive, not while painting. showRows() passes names and rows to the model, which announces the
 * change to the view, and then settles the column widths. On painting, the delegate takes the
 * stored text, blanks its line breaks and cuts it to what the cell can show. The names held by the
 * model decide whether widths survive: the same list keeps them, another list resets them or takes
 * over those handed in through inheritWidths().
 */
#include "ui/screens/preview/preview_grid.h"

#include "ui/screens/kit/theme.h"
#include "ui/screens/preview/preview_values.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyledItemDelegate>

namespace varnholt::ui {

PreviewTableModel::PreviewTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void PreviewTableModel::setRows(const QStringList& columns, const QList<QJsonObject>& rows) {
    // All texts are built before the first change is announced, so the view never sees half-filled
    // rows.
    QList<QString> cells;
    cells.reserve(qsizetype(columns.size()) * rows.size());
    for (const QJsonObject& row : rows) {
        for (const QString& column : columns)
            cells.append(previewCellText(previewValueOf(row, column)));
    }
    const int count = int(rows.size());
    if (columns != columns_) {
        beginResetModel();
        columns_ = columns;
        cells_ = std::move(cells);
        rows_ = count;
        endResetModel();
        return;
    }
    // Row ranges are inclusive, hence the checks for zero: 0 to -1 is no valid range. Each change
    // of the members lies between its begin and end call, so rowCount() fits what the view has
    // been told.
    if (rows_ > 0) {
        beginRemoveRows({}, 0, rows_ - 1);
        rows_ = 0;
        cells_.clear();
        endRemoveRows();
    }
    if (count > 0) {
        beginInsertRows({}, 0, count - 1);
        cells_ = std::move(cells);
        rows_ = count;
        endInsertRows();
    }
}

QString PreviewTableModel::cellText(int row, int column) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_.size()) return QString();
    // With 3 columns, row 2 and column 1 are at 2 * 3 + 1 = 7.
    return cells_[qsizetype(row) * columns_.size() + column];
}

int PreviewTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int PreviewTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant PreviewTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
        case Qt::DisplayRole:
            return cellText(index.row(), index.column());
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        // The brush is looked up on each request, so a changed application palette shows at the
        // next paint without touching the model.
        case Qt::BackgroundRole:
            // Even rows (0, 2, ...) are tinted; Qt's alternating colours would tint odd ones.
            if (index.row() % 2 == 0) return QApplication::palette().brush(QPalette::AlternateBase);
            return {};
        default:
            return {};
    }
}

QVariant PreviewTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columns_.size()) return {};
    switch (role) {
        case Qt::DisplayRole:
            return columns_[section];
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

Qt::ItemFlags PreviewTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

namespace {

bool isLineBreak(QChar c) {
    switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case 0x0085:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// One line per cell: every line break of the value is drawn as a blank. The cell is clipped
// at its edge (no ellipsis), so only a prefix that surely overfills the cell is laid out:
// a 2,048-character value would otherwise be shaped whole on every paint.
class SingleLineDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale&) const override {
        QString text = value.toString();
        for (QChar& c : text) {
            // Replaces one character by one, so a carriage return followed by a line feed becomes
            // two blanks.
            if (isLineBreak(c)) c = u' ';
        }
        return text;
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // The base call fills option->text through displayText(), so the breaks are already blanks
        // when the text is cut.
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = visiblePrefix(option->text, option->fontMetrics, option->rect.width());
    }

  private:
    // The shortest prefix whose summed advances reach twice the width, plus a margin of
    // characters (shaping can only narrow a run so much); whole surrogate pairs only.
    static QString visiblePrefix(const QString& text, const QFontMetrics& metrics, int width) {
        constexpr qsizetype kMargin = 16;
        // A width of 160 gives 320: at 8 pixels a character the loop stops at i = 40 and the
        // prefix ends at 56. The minimum of 1 keeps the limit above zero for an empty rectangle.
        const qint64 enough = 2 * qint64(std::max(width, 1));
        qint64 advance = 0;
        qsizetype i = 0;
        while (i < text.size() && advance < enough) {
            const qsizetype step =
                text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()
                    ? 2
                    : 1;
            advance += metrics.horizontalAdvance(text.mid(i, step));
            i += step;
        }
        qsizetype end = std::min(text.size(), i + kMargin);
        // The margin counts code units and may end inside a pair; the first half is dropped then.
        if (end < text.size() && text[end - 1].isHighSurrogate()) --end;
        return end >= text.size() ? text : text.left(end);
    }
};

// The header's resize handle: 5 pixels on either side of a section's edge, 10 in all.
class HeaderGripStyle : public QProxyStyle {
  public:
    HeaderGripStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_HeaderGripMargin) return 5;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

TableDataGrid::TableDataGrid(QWidget* parent)
    : QTableView(parent), model_(new PreviewTableModel(this)) {
    setObjectName(QStringLiteral("preview_grid"));
    setModel(model_);
    setItemDelegate(new SingleLineDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setSortingEnabled(false);
    // Off because the model tints the rows through BackgroundRole.
    setAlternatingRowColors(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setShowGrid(true);
    setCornerButtonEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    // The hidden header still sets the row heights, so its fixed sections keep every row at
    // kRowHeight.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    QHeaderView* header = horizontalHeader();
    header->setObjectName(QStringLiteral("preview_grid_header"));
    auto* grip = new HeaderGripStyle();
    // setStyle() does not take ownership, so the header is made the parent and the style is
    // deleted with it.
    grip->setParent(header);
    header->setStyle(grip);
    header->setFixedHeight(kHeaderHeight);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setTextElideMode(Qt::ElideRight);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setMinimumSectionSize(kMinWidth);
    header->setMaximumSectionSize(kMaxWidth);
    header->setDefaultSectionSize(kInitialWidth);
    // Gives the grid a text size until a caller picks another; 13 is what baseFontSize() returns
    // below 2560.
    setBaseFontSize(13);
}

void TableDataGrid::showRows(const QStringList& columns, const QList<QJsonObject>& rows) {
    // Compared before setRows(), which overwrites the model's names; afterwards the two would
    // always be equal.
    const bool sameNames = columns == model_->columns();
    model_->setRows(columns, rows);
    if (sameNames) return;
    resetColumnWidths();
    // The count is checked too, since matching names do not promise one width per column. Widths
    // are clamped: a stored 50 becomes 72 and 900 becomes 640.
    if (!inherited_.columns.isEmpty() && inherited_.columns == columns &&
        inherited_.widths.size() == columns.size()) {
        for (int i = 0; i < columns.size(); ++i)
            horizontalHeader()->resizeSection(
                i, std::clamp(inherited_.widths[i], int(kMinWidth), int(kMaxWidth)));
    }
    // Inherited widths get one chance: the first list of names that differs from the shown one
    // uses or discards them.
    inherited_ = {};
}

// The result has the form inheritWidths() takes, with one width per column in the order of the
// names.
TableDataGrid::Widths TableDataGrid::currentWidths() const {
    Widths current{model_->columns(), {}};
    for (int i = 0; i < current.columns.size(); ++i)
        current.widths.append(horizontalHeader()->sectionSize(i));
    return current;
}

void TableDataGrid::resetColumnWidths() {
    QHeaderView* header = horizontalHeader();
    for (int i = 0; i < header->count(); ++i) header->resizeSection(i, kInitialWidth);
}

void TableDataGrid::setBaseFontSize(int base) {
    // Half pixels need a point size: logical pixels at the widget's logical resolution.
    QFont cells;
    // Base 13 at 96 dpi gives 13.5 * 72 / 96 = 10.125 points, which comes out as 13.5 pixels;
    // setPixelSize() takes only whole numbers.
    cells.setPointSizeF((base + 0.5) * 72.0 / std::max(1, logicalDpiY()));
    setOwnFont(this, cells);
    QFont heading;
    heading.setPixelSize(base + 1);
    heading.setWeight(QFont::DemiBold);
    setOwnFont(horizontalHeader(), heading);
}

}  // namespace varnholt::ui
