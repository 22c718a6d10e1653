/*
 * Lets the user pick a disk and a range in GB, and reports the choice as sectors.
 * showDiskSelectDialog frames the body, starts loading the disks and waits for the overlay to
 * close, while the body switches from a spinner to the list when the answer arrives. The selected
 * path drives the row highlight and the Max button. The end of the range has two sources: the text
 * of the field, or the exact byte size that Max stores beside it until the field is edited or a
 * disk is clicked. confirm turns these into sectors, calls the callback and then closes the
 * overlay.
 */
#include "ui/screens/scan/disk_selection_dialog.h"

#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/new_recovery_dialog.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/service/recovery_api.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace varnholt::ui {
namespace {

// 2^63 as a double: the first byte position a signed 64-bit value cannot hold.
constexpr double kFirstUnfitBytes = 9223372036854775808.0;

// floor(value × 1 GB) of a finite, non-negative number that fits; none for anything else.
std::optional<qint64> bytesOfGbText(const QString& trimmed) {
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0) return std::nullopt;
    const double bytes = std::floor(value * double(kBytesPerGb));
    // Checked before the cast, since converting a double outside the range of qint64 is undefined.
    // The bound itself is excluded because the largest qint64 is 2^63 - 1.
    if (!std::isfinite(bytes) || bytes >= kFirstUnfitBytes) return std::nullopt;
    return qint64(bytes);
}

// One disk of the list; a click selects it.
class DiskRow : public QLabel {
  public:
    DiskRow(const QString& caption, std::function<void()> onClick, QWidget* parent)
        : QLabel(caption, parent), onClick_(std::move(onClick)) {
        setObjectName(QStringLiteral("disk_row"));
        setCursor(Qt::PointingHandCursor);
        setSelected(false);
    }

    // Tinted, bordered and heavier while selected.
    void setSelected(bool selected) {
        setProperty("selected", selected);
        const QColor primary = QApplication::palette().color(QPalette::Highlight);
        // The border is 1px in both states, only transparent when unselected, so selecting a row
        // adds no border width.
        const QString border = selected ? primary.name() : QStringLiteral("transparent");
        const QString fill = selected ? QStringLiteral("rgba(%1, %2, %3, 0.11)")
                                            .arg(primary.red())
                                            .arg(primary.green())
                                            .arg(primary.blue())
                                      : QStringLiteral("transparent");
        setStyleSheet(
            QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px; "
                           "background: %2; padding: 10px 12px; font-weight: %3; }")
                .arg(border, fill, selected ? QStringLiteral("600") : QStringLiteral("400")));
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        // A press that is dragged off the row and released elsewhere does not count as a click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onClick_();
    }

  private:
    std::function<void()> onClick_;
};

// The dialog's body and state.
class DiskSelectBody : public QWidget {
  public:
    DiskSelectBody(RecoveryApi& api, bool isChinese, DiskSelectedCallback onSelected)
        : api_(api), isChinese_(isChinese), onSelected_(std::move(onSelected)) {
        setObjectName(QStringLiteral("disk_select"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        loading_ = new QWidget(this);
        loading_->setObjectName(QStringLiteral("disk_loading"));
        auto* centre = new QVBoxLayout(loading_);
        centre->addStretch(1);
        centre->addWidget(makeSpinner(32, loading_), 0, Qt::AlignCenter);
        centre->addStretch(1);
        column->addWidget(loading_, 1);

        ready_ = new QWidget(this);
        ready_->setObjectName(QStringLiteral("disk_ready"));
        auto* content = new QVBoxLayout(ready_);
        content->setContentsMargins(0, 0, 0, 0);
        content->setSpacing(8);
        auto* heading = new QLabel(text(Text::DiskAvailable, isChinese), ready_);
        QFont bold;
        bold.setWeight(QFont::DemiBold);
        setOwnFont(heading, bold);
        content->addWidget(heading);
        list_ = new QScrollArea(ready_);
        list_->setObjectName(QStringLiteral("disk_list"));
        list_->setWidgetResizable(true);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setFixedHeight(240);
        content->addWidget(list_);
        auto* range = new QHBoxLayout;
        range->setSpacing(12);
        start_ =
            rangeField(text(Text::DiskStart, isChinese), QStringLiteral("0"), "disk_start", range);
        end_ = rangeField(text(Text::DiskEnd, isChinese), QStringLiteral("-1"), "disk_end", range);
        max_ = makeButton(text(Text::DiskMax, isChinese), ButtonRole::Outlined, ready_);
        max_->setObjectName(QStringLiteral("disk_max"));
        range->addWidget(max_, 0, Qt::AlignBottom);
        content->addLayout(range);
        content->addStretch(1);
        column->addWidget(ready_, 1);

        // Typing an end overrides the size stored by Max. readDiskSize sets applyingMax_ around
        // its own setText, because textChanged fires during that call and would otherwise clear
        // the value just stored.
        connect(end_, &QLineEdit::textChanged, this, [this] {
            if (!applyingMax_) exactMaxBytes_.reset();
        });
        connect(max_, &QPushButton::clicked, this, [this] { readDiskSize(); });
        // Comes last, since it reaches showSelection, which uses max_. loading is still true here,
        // so the spinner shows before loadDisks has begun.
        rebuild();
    }

    void attach(DialogOverlay* overlay) { overlay_ = overlay; }

    QCoro::Task<> loadDisks() {
        // The body can be destroyed while the listing is awaited, so self is tested after the
        // wait, on success and on failure, before a member is touched.
        QPointer<DiskSelectBody> self(this);
        loading = true;
        rebuild();
        try {
            QCoro::Task<QList<DiskInfo>> listing = api_.listDisks();
            QList<DiskInfo> answer = co_await std::move(listing);
            if (!self) co_return;
            disks_ = std::move(answer);
            loading = false;
            // Preselects the first disk only when no path is chosen yet; an earlier choice
            // survives a new listing.
            if (!disks_.isEmpty() && selectedPath_.value_or(QString()).isEmpty())
                selectedPath_ = disks_.first().path;
        } catch (...) {
            // A failed listing ends the spinner and leaves disks_ as it was, so after a first
            // failure the list is empty and confirm asks for a disk.
            if (!self) co_return;
            loading = false;
        }
        rebuild();
    }

    void confirm() {
        const DiskInfo* disk = selectedDisk();
        if (selectedPath_.value_or(QString()).isEmpty()) {
            showNotice(this, text(Text::NewScanSelectDisk, isChinese_));
            return;
        }
        const qint64 start = startSectorFromGb(start_->text());
        const qint64 end = diskEndSector(exactMaxBytes_, end_->text());
        // A negative end is passed on without comparison. Equal sectors are allowed, as the end is
        // inclusive, but equal texts such as "1" and "1" are refused: the end sector then lies one
        // before the start sector.
        if (end >= 0 && end < start) {
            showNotice(this, text(Text::DiskEndBeforeStart, isChinese_));
            return;
        }
        DiskChoice choice;
        choice.path = *selectedPath_;
        choice.startSector = start;
        choice.endSector = end;
        // If the path is not in disks_, the choice keeps the default name and size.
        if (disk) {
            choice.kernelName = disk->kernelName;
            choice.sizeBytes = disk->sizeBytes;
        }
        onSelected_(choice);
        // The callback has run by now, so the choice is delivered before the dialog closes. The
        // cast gives null for an overlay that is gone or already past its own destructor, and
        // nothing is closed then.
        if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data())) overlay->finish(true);
    }

    void cancel() {
        if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data())) overlay->finish(false);
    }

    bool loading = true;

  private:
    QLineEdit* rangeField(const QString& caption, const QString& value, const char* name,
                          QHBoxLayout* row) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(4);
        cell->addWidget(new QLabel(caption, ready_));
        auto* field = new QLineEdit(value, ready_);
        field->setObjectName(QLatin1String(name));
        // An emptied field shows its default as a hint, and the parsers agree with it: empty text
        // gives 0 for the start and -1 for the end.
        field->setPlaceholderText(value);
        field->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        cell->addWidget(field);
        row->addLayout(cell, 1);
        return field;
    }

    // Points into disks_, so the result must not be kept across a new listing.
    const DiskInfo* selectedDisk() const {
        if (!selectedPath_) return nullptr;
        for (const DiskInfo& disk : disks_) {
            if (disk.path == *selectedPath_) return &disk;
        }
        return nullptr;
    }
    std::optional<qint64> selectedDiskSize() const {
        const DiskInfo* disk = selectedDisk();
        // A size of zero or less counts as unknown, which also disables the Max button through
        // showSelection.
        if (!disk || disk->sizeBytes <= 0) return std::nullopt;
        return disk->sizeBytes;
    }

    void readDiskSize() {
        const std::optional<qint64> size = selectedDiskSize();
        if (!size) {
            showNotice(this, text(Text::DiskSizeUnknown, isChinese_));
            return;
        }
        // The field shows only two decimals and can be off by up to 0.005 GB, so the exact size is
        // kept beside it for diskEndSector. The flag must be up before setText and down after it,
        // or later typing would no longer discard the stored size.
        applyingMax_ = true;
        exactMaxBytes_ = *size;
        end_->setText(bytesToGbText(*size));
        applyingMax_ = false;
    }

    void select(const QString& path) {
        selectedPath_ = path;
        // The stored size belongs to the disk that was selected when Max was pressed. The text of
        // the end field stays and is read as typed from now on.
        exactMaxBytes_.reset();
        // Restyles the existing rows. A rebuild here would delete the row whose mouse handler is
        // still running.
        showSelection();
    }

    QString caption(const DiskInfo& disk) const {
        // The label of the current language comes first, then the general label, then the path.
        const QString label = isChinese_ ? disk.labelZh : disk.labelEn;
        if (!label.isEmpty()) return label;
        return disk.label.isEmpty() ? disk.path : disk.label;
    }

    // The rows of the list; made again only when the list changes.
    void rebuild() {
        loading_->setVisible(loading);
        ready_->setVisible(!loading);
        auto* rows = new QWidget;
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(4, 4, 4, 4);
        column->setSpacing(4);
        // Emptied before the old row widgets are deleted below, so rows_ holds no pointers to
        // them.
        rows_.clear();
        for (const DiskInfo& disk : disks_) {
            // The path is captured by value, so a click does not depend on an element of disks_
            // that a later listing replaces.
            auto* row = new DiskRow(
                caption(disk), [this, path = disk.path] { select(path); }, rows);
            row->setProperty("path", disk.path);
            column->addWidget(row);
            rows_.append(row);
        }
        column->addStretch(1);
        // On the first call there is no widget to take, and deleting null does nothing. Afterwards
        // the scroll area owns the new rows.
        delete list_->takeWidget();
        list_->setWidget(rows);
        showSelection();
    }

    // Must run after each change of the selected path, the list or the rows, as it derives both
    // the highlight and the Max button from them.
    void showSelection() {
        for (DiskRow* row : rows_)
            row->setSelected(selectedPath_ && row->property("path").toString() == *selectedPath_);
        max_->setEnabled(selectedDiskSize().has_value());
    }

    RecoveryApi& api_;
    bool isChinese_;
    DiskSelectedCallback onSelected_;
    QList<DiskInfo> disks_;
    std::optional<QString> selectedPath_;
    std::optional<qint64> exactMaxBytes_;
    bool applyingMax_ = false;

    // A QWidget pointer: events reach the filter while the overlay is being destroyed.
    QPointer<QWidget> overlay_;
    QWidget* loading_;
    QWidget* ready_;
    QScrollArea* list_;
    QList<DiskRow*> rows_;
    QLineEdit* start_;
    QLineEdit* end_;
    QPushButton* max_;
};

}  // namespace

qint64 startSectorFromGb(const QString& text) {
    const std::optional<qint64> bytes = bytesOfGbText(text.trimmed());
    // Rounds down to the sector that holds the byte. Text that is unreadable, negative or too
    // large starts at sector 0.
    return bytes ? *bytes / kSectorBytes : 0;
}

qint64 endSectorFromGb(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed == u"-1") return -1;
    const std::optional<qint64> bytes = bytesOfGbText(trimmed);
    if (!bytes) return -1;
    // The typed end is exclusive and the result inclusive, so an end of exactly 10 sectors gives
    // 9. Zero is kept at 0, because subtracting one would give -1, the value for an empty or
    // unreadable end.
    return *bytes > 0 ? *bytes / kSectorBytes - 1 : 0;
}

qint64 diskEndSector(std::optional<qint64> exactMaxBytes, const QString& endText) {
    // Finds the sector of the last byte, so a partly filled last sector counts: 10 full sectors
    // give 9, and one byte more gives 10. The text is ignored while an exact size is set.
    if (exactMaxBytes && *exactMaxBytes > 0) return (*exactMaxBytes - 1) / kSectorBytes;
    return endSectorFromGb(endText);
}

QString bytesToGbText(qint64 bytes) {
    // The same text that endSectorFromGb reads back as -1.
    if (bytes <= 0) return QStringLiteral("-1");
    return QString::number(double(bytes) / double(kBytesPerGb), 'f', 2);
}

QCoro::Task<> showDiskSelectDialog(QWidget* context, RecoveryApi& api, bool isChinese,
                                   DiskSelectedCallback onSelected) {
    auto* overlay = new DialogOverlay(context, {.closeOnBarrier = false, .closeOnEscape = true});
    auto* body = new DiskSelectBody(api, isChinese, std::move(onSelected));
    // The button and close handlers hold this guard instead of the body, so one that runs after
    // the body is destroyed does nothing.
    QPointer<DiskSelectBody> guard(body);
    DialogActionButtons actions = dialogActionButtons(
        isChinese,
        [guard] {
            if (guard) guard->cancel();
        },
        [guard] {
            if (guard) runGuarded(guard, [guard] { guard->confirm(); });
        });
    // The scan dialog's own Cancel and OK stay beneath this one.
    actions.cancel->setObjectName(QStringLiteral("disk_cancel"));
    actions.ok->setObjectName(QStringLiteral("disk_ok"));
    DialogFrameLayout layout;
    layout.width = 640;
    layout.height = 560;
    layout.title = text(Text::DiskTitle, isChinese);
    layout.body = body;
    layout.actions = {actions.row};
    layout.onClose = [guard] {
        if (guard) guard->cancel();
    };
    overlay->setFrame(new DialogFrame(std::move(layout)));
    // Before exec, because confirm and cancel can close the dialog only through the attached
    // overlay.
    body->attach(overlay);
    // Started before exec is awaited, so the disks load while the dialog is on screen.
    startScreenTask(body, [guard]() -> QCoro::Task<> {
        if (!guard) co_return;
        QCoro::Task<> loading = guard->loadDisks();
        co_await std::move(loading);
    });
    QCoro::Task<bool> showing = overlay->exec();
    // The result of exec is dropped; the caller learns of a choice only through onSelected.
    co_await std::move(showing);
}

}  // namespace varnholt::ui
