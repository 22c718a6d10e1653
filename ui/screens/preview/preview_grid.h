// The preview's data grid: a read-only table model over one page of rows and the table view
// that shows it (bold header row 52 high, rows 48 high, even rows tinted, one line per cell,
// columns the user drags between 72 and 640 wide).
//
// The model turns every cell into its shown text once, when the rows are set; a view of
// filtered or sorted rows is an order of row indexes over those texts. Column widths start
// at 160 and go back to 160 only when the column names change.
//
// Thread-safety: UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTableView>

namespace varnholt::ui {

class PreviewTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit PreviewTableModel(QObject* parent = nullptr);

    // Replaces columns and rows. Same column names as before: rows are removed and inserted
    // (the header keeps its section sizes); other names: a model reset.
    void setRows(const QStringList& columns, const QList<QJsonObject>& rows);

    const QStringList& columns() const { return columns_; }
    // The shown text of a cell (previewCellText of its value).
    QString cellText(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    QStringList columns_;
    QList<QString> cells_;  // row-major, rows_ x columns_
    int rows_ = 0;
};

class TableDataGrid : public QTableView {
    Q_OBJECT
  public:
    static constexpr int kHeaderHeight = 52;
    static constexpr int kRowHeight = 48;
    static constexpr int kInitialWidth = 160;
    static constexpr int kMinWidth = 72;
    static constexpr int kMaxWidth = 640;

    explicit TableDataGrid(QWidget* parent = nullptr);

    PreviewTableModel* previewModel() const { return model_; }
    // Shows the rows; resets every width to 160 when the column names differ from the shown
    // ones, else keeps them (dragged ones too).
    void showRows(const QStringList& columns, const QList<QJsonObject>& rows);
    void resetColumnWidths();
    // Column names and widths of a grid shown before this one (the router makes a new page for
    // every table): when the first rows shown here have exactly these names, they keep these
    // widths instead of 160.
    struct Widths {
        QStringList columns;
        QList<int> widths;
    };
    void inheritWidths(Widths widths) { inherited_ = std::move(widths); }
    Widths currentWidths() const;
    // Sizes of the text: cells base + 0.5, header base + 1 (pixels).
    void setBaseFontSize(int base);

  private:
    PreviewTableModel* model_;
    Widths inherited_;
};

}  // namespace varnholt::ui
