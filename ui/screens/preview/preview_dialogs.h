// The Filter and Sort dialogs of the preview pane. Each opens with its defaults (the first
// column, "=" and an empty value; ascending), never with the filter or sort in force, and
// answers nothing when closed with Cancel, its close button, Escape or a click beside it.
//
// Thread-safety: UI thread only; the answer comes after the dialog closed.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

namespace varnholt::ui {

struct PreviewFilter {
    QString column;
    QString condition;
    QString value;  // as typed, not trimmed
    friend bool operator==(const PreviewFilter&, const PreviewFilter&) = default;
};

struct PreviewSort {
    QString column;
    bool ascending = true;
    friend bool operator==(const PreviewSort&, const PreviewSort&) = default;
};

// Frame 360 x 320: "preview_filter_column", "preview_filter_condition", "preview_filter_value",
// then Cancel / Apply ("confirm_cancel", "confirm_ok").
QCoro::Task<std::optional<PreviewFilter>> showPreviewFilterDialog(QWidget* context,
                                                                  QStringList columns,
                                                                  bool isChinese);
// Frame 360 x 280: "preview_sort_column", the segments "preview_sort_asc" and
// "preview_sort_desc" (one always selected), then Cancel / Apply.
QCoro::Task<std::optional<PreviewSort>> showPreviewSortDialog(QWidget* context, QStringList columns,
                                                              bool isChinese);

}  // namespace varnholt::ui
