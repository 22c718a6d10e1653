// The table preview pane: loads the first page of a table's rows (at most 100) and shows them
// in the data grid under a toolbar with the table name, "Filter", "Sort" and, while filtered
// or sorted rows are on show, "Back to table". Filter and sort work on the loaded rows only
// and stay in force together; a new table clears both.
//
// Shown states: no table (placeholder "preview_placeholder"), loading ("preview_loading"),
// the page ("preview_content": grid "preview_grid" or the empty-rows message
// "preview_empty"). A failed load shows the empty-rows message; there is no retry.
//
// Thread-safety: UI thread only. Answers and dialog results that arrive after the pane went,
// or after another table was set, are dropped.
#pragma once

#include "ui/screens/preview/preview_dialogs.h"
#include "ui/service/preview_pages.h"

#include <qcoro/qcorotask.h>

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <optional>

namespace varnholt::ui {

class RecoveryApi;
class TableDataGrid;

// Recomputes the rows on show: the page's rows in loaded order, only those passing the
// filter, sorted (merge sort) by the sort column, descending by the negated comparison.
QList<QJsonObject> previewViewRows(const PreviewPage& page,
                                   const std::optional<PreviewFilter>& filter,
                                   const std::optional<PreviewSort>& sort);

class TablePreviewPane : public QWidget {
    Q_OBJECT
  public:
    // The facade to ask, or null once its owner is gone.
    using ApiSource = std::function<RecoveryApi*()>;

    explicit TablePreviewPane(ApiSource api, QWidget* parent = nullptr);

    // Shows a table (the route's UI table id; nothing: the placeholder). A different id
    // clears view, filter and sort and loads again; the same id only renames.
    void setTable(std::optional<QString> uiTableId, std::optional<QString> tableName,
                  std::optional<QString> databaseName);

    const std::optional<QString>& uiTableId() const { return uiTableId_; }
    const std::optional<QString>& tableName() const { return tableName_; }
    const std::optional<QString>& databaseName() const { return databaseName_; }
    bool loading() const { return loading_; }
    const std::optional<PreviewPage>& page() const { return page_; }
    const std::optional<PreviewPage>& viewPage() const { return viewPage_; }
    const std::optional<PreviewFilter>& filter() const { return filter_; }
    const std::optional<PreviewSort>& sort() const { return sort_; }
    TableDataGrid* grid() const { return grid_; }

    // The buttons' work: open the dialog, apply its answer. Nothing without columns.
    QCoro::Task<> showFilterDialog();
    QCoro::Task<> showSortDialog();
    void applyFilterAndSort(std::optional<PreviewFilter> filter, std::optional<PreviewSort> sort);
    // "Back to table": clears the view, the filter and the sort.
    void backToTable();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    QCoro::Task<> loadPage();
    void recomputeView();
    void refresh();
    void retranslate();
    void applyWidth();
    bool chinese() const;

    ApiSource api_;
    std::optional<QString> uiTableId_;
    std::optional<QString> tableName_;
    std::optional<QString> databaseName_;
    bool loading_ = false;
    int loadGeneration_ = 0;
    std::optional<PreviewPage> page_;
    std::optional<PreviewPage> viewPage_;
    std::optional<PreviewFilter> filter_;
    std::optional<PreviewSort> sort_;
    QObject* watchedWindow_ = nullptr;

    QStackedWidget* states_ = nullptr;
    QLabel* placeholderIcon_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QWidget* loadingView_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* name_ = nullptr;
    QPushButton* filterButton_ = nullptr;
    QPushButton* sortButton_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QStackedWidget* area_ = nullptr;
    TableDataGrid* grid_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* bottomStrip_ = nullptr;
};

}  // namespace varnholt::ui
