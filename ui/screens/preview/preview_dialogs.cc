/*
 * Asks for one filter or one sort order in an overlay and returns it to the awaiting coroutine.
 * Both dialogs take the same path: build a form, hand it with the cancel and apply callbacks to a
 * frame, put the frame in the overlay and await exec(). Apply copies the widgets' values into a
 * shared optional and finishes with true; after the await only that optional is read, not the
 * widgets. Cancel finishes with false, which becomes an empty result.
 */
#include "ui/screens/preview/preview_dialogs.h"

#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/preview/preview_values.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

namespace varnholt::ui {
namespace {

QComboBox* columnBox(const QStringList& columns, const char* name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->addItems(columns);
    // An empty list leaves nothing selected (index -1); otherwise the first column is preselected.
    box->setCurrentIndex(columns.isEmpty() ? -1 : 0);
    return box;
}

// The overlay with its close paths wired: Cancel and the close button answer false.
struct DialogParts {
    DialogOverlay* overlay;
    // Turns null when the overlay is destroyed, so a callback that outlives it can tell; the raw
    // pointer beside it cannot show that.
    QPointer<DialogOverlay> guard;
};

DialogParts openOverlay(QWidget* context) {
    auto* overlay = new DialogOverlay(context, {});
    return DialogParts{overlay, QPointer<DialogOverlay>(overlay)};
}

}  // namespace

QCoro::Task<std::optional<PreviewFilter>> showPreviewFilterDialog(QWidget* context,
                                                                  QStringList columns,
                                                                  bool isChinese) {
    DialogParts parts = openOverlay(context);
    QPointer<DialogOverlay> guard = parts.guard;
    auto* body = new QWidget();
    auto* form = new QFormLayout(body);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(12);
    QComboBox* column = columnBox(columns, "preview_filter_column", body);
    auto* condition = new QComboBox(body);
    condition->setObjectName(QStringLiteral("preview_filter_condition"));
    condition->addItems(previewFilterConditions());
    condition->setCurrentIndex(0);
    auto* value = new QLineEdit(body);
    value->setObjectName(QStringLiteral("preview_filter_value"));
    form->addRow(text(Text::PreviewColumn, isChinese), column);
    form->addRow(text(Text::PreviewCondition, isChinese), condition);
    form->addRow(text(Text::PreviewValueLabel, isChinese), value);

    // The answer is read from the widgets when Apply is pressed, before the overlay goes.
    auto answer = std::make_shared<std::optional<PreviewFilter>>();
    auto cancel = [guard] {
        if (guard) guard->finish(false);
    };
    // The widget pointers are raw, so they are read only after the guard shows that the overlay
    // still exists.
    auto apply = [guard, answer, column, condition, value] {
        if (!guard) return;
        *answer = PreviewFilter{column->currentText(), condition->currentText(), value->text()};
        guard->finish(true);
    };
    DialogFrameLayout frame;
    frame.width = 360;
    frame.height = 320;
    frame.title = text(Text::PreviewFilter, isChinese);
    frame.body = body;
    frame.actions = {
        buildConfirmActions(cancel, apply, text(Text::PreviewApply, isChinese), isChinese)};
    frame.onClose = cancel;
    parts.overlay->setFrame(new DialogFrame(std::move(frame)));
    parts.overlay->setProperty("dialog_kind", QStringLiteral("preview_filter"));
    const bool applied = co_await parts.overlay->exec();
    // Apply is the one callback here that finishes with true, and it fills *answer first, so the
    // value is there once the code gets past this line.
    if (!applied) co_return std::nullopt;
    co_return std::optional<PreviewFilter>(*answer);
}

// Works like the filter dialog, with the order chosen by two checkable buttons that act as one
// switch. Only asc is read back, since the exclusive group leaves exactly one of the two checked.
QCoro::Task<std::optional<PreviewSort>> showPreviewSortDialog(QWidget* context, QStringList columns,
                                                              bool isChinese) {
    DialogParts parts = openOverlay(context);
    QPointer<DialogOverlay> guard = parts.guard;
    auto* body = new QWidget();
    auto* form = new QFormLayout(body);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(12);
    QComboBox* column = columnBox(columns, "preview_sort_column", body);
    form->addRow(text(Text::PreviewSortBy, isChinese), column);
    auto* segments = new QWidget(body);
    segments->setObjectName(QStringLiteral("preview_sort_order"));
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QPushButton* asc =
        makeButton(text(Text::PreviewAscending, isChinese), ButtonRole::Outlined, segments);
    asc->setObjectName(QStringLiteral("preview_sort_asc"));
    QPushButton* desc =
        makeButton(text(Text::PreviewDescending, isChinese), ButtonRole::Outlined, segments);
    desc->setObjectName(QStringLiteral("preview_sort_desc"));
    // The selected segment is filled.
    segments->setStyleSheet(
        QStringLiteral("QPushButton:checked { background: palette(highlight); color: "
                       "palette(highlighted-text); }"));
    auto* group = new QButtonGroup(segments);
    // A click on the checked segment leaves it checked, so the user cannot end up with neither
    // selected.
    group->setExclusive(true);
    for (QPushButton* segment : {asc, desc}) {
        segment->setCheckable(true);
        group->addButton(segment);
        row->addWidget(segment);
    }
    // The group starts with nothing checked; without this line neither segment would be filled and
    // Apply would read the order as descending.
    asc->setChecked(true);
    // Takes up the spare width, so the two segments stay side by side.
    row->addStretch(1);
    form->addRow(QString(), segments);

    // Shared because apply, which writes it, is held by the frame while this coroutine, which
    // reads it, is suspended.
    auto answer = std::make_shared<std::optional<PreviewSort>>();
    auto cancel = [guard] {
        if (guard) guard->finish(false);
    };
    // For example, Descending and then Apply on column "age" finds asc unchecked and stores
    // {"age", false}.
    auto apply = [guard, answer, column, asc] {
        if (!guard) return;
        *answer = PreviewSort{column->currentText(), asc->isChecked()};
        guard->finish(true);
    };
    DialogFrameLayout frame;
    frame.width = 360;
    frame.height = 280;
    frame.title = text(Text::PreviewSort, isChinese);
    frame.body = body;
    frame.actions = {
        buildConfirmActions(cancel, apply, text(Text::PreviewApply, isChinese), isChinese)};
    frame.onClose = cancel;
    parts.overlay->setFrame(new DialogFrame(std::move(frame)));
    parts.overlay->setProperty("dialog_kind", QStringLiteral("preview_sort"));
    const bool applied = co_await parts.overlay->exec();
    if (!applied) co_return std::nullopt;
    co_return std::optional<PreviewSort>(*answer);
}

}  // namespace varnholt::ui
