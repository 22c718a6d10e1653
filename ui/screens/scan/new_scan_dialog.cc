/*
 * Collects a task name, a version and one source, runs the creation callback and completes with
 * the id it returned. showNewScanDialog builds an overlay and frame around a body widget that
 * holds the state; the buttons and the close handler call the body's start and cancel, and these
 * end the overlay through finish. The disk source and the file source exclude each other: choosing
 * one resets the data of the other. attach has to run before the overlay is executed, because the
 * busy display and the closing use the pointers it stores.
 */
#include "ui/screens/scan/new_scan_dialog.h"

#include "ui/bridge/timing.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/new_recovery_dialog.h"
#include "ui/screens/scan/disk_selection_dialog.h"
#include "ui/service/recovery_api.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace varnholt::ui {
namespace {

QLabel* fieldLabel(const QString& value, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    QFont font;
    font.setWeight(QFont::DemiBold);
    setOwnFont(label, font);
    return label;
}

// The dialog's body and state.
class NewScanDialogState : public QWidget {
  public:
    NewScanDialogState(RecoveryApi& api, bool isChinese, ScanCreateCallback onCreate)
        : api_(api),
          isChinese_(isChinese),
          onCreate_(std::move(onCreate)),
          defaultName_(defaultTaskName(true, isChinese)) {
        setObjectName(QStringLiteral("new_scan"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(fieldLabel(text(Text::NewRecoveryTaskName, isChinese), this));
        name_ = new QLineEdit(defaultName_, this);
        name_->setObjectName(QStringLiteral("new_scan_name"));
        name_->installEventFilter(this);
        column->addWidget(name_);
        column->addWidget(fieldLabel(text(Text::NewRecoveryVersion, isChinese), this));
        version_ = new QComboBox(this);
        version_->setObjectName(QStringLiteral("new_scan_version"));
        version_->addItem(QStringLiteral("PostgreSQL 16"), QStringLiteral("16"));
        version_->addItem(QStringLiteral("PostgreSQL 15"), QStringLiteral("15"));
        column->addWidget(version_);
        auto* hint = new QLabel(text(Text::NewScanHint, isChinese), this);
        hint->setObjectName(QStringLiteral("new_scan_hint"));
        hint->setWordWrap(true);
        column->addWidget(hint);
        column->addWidget(fieldLabel(text(Text::NewScanPathLabel, isChinese), this));
        path_ = new QLineEdit(this);
        path_->setObjectName(QStringLiteral("new_scan_path"));
        path_->setReadOnly(true);
        path_->setPlaceholderText(text(Text::NewScanPathHint, isChinese));
        // The two buttons sit inside the field, at its right end.
        auto* inside = new QHBoxLayout(path_);
        inside->setContentsMargins(4, 2, 4, 2);
        inside->setSpacing(4);
        inside->addStretch(1);
        pickDisk_ = makeButton(text(Text::NewScanDisk, isChinese), ButtonRole::Text, path_);
        pickDisk_->setObjectName(QStringLiteral("new_scan_pick_disk"));
        pickFiles_ = makeButton(text(Text::NewScanFile, isChinese), ButtonRole::Text, path_);
        pickFiles_->setObjectName(QStringLiteral("new_scan_pick_files"));
        inside->addWidget(pickDisk_);
        inside->addWidget(pickFiles_);
        // The layout's 2-pixel margins above and below take 4 of the 6 extra pixels, which leaves
        // 2 spare around the button's hinted height.
        path_->setMinimumHeight(pickDisk_->sizeHint().height() + 6);
        // Keeps a long path from running beneath the buttons. For two buttons 60 wide the margin
        // is 136: the buttons, the 4 pixels between them and the 4 at the right edge take 128, and
        // 8 remain as a gap after the text.
        path_->setTextMargins(
            0, 0, pickDisk_->sizeHint().width() + pickFiles_->sizeHint().width() + 16, 0);
        column->addWidget(path_);
        pathError_ = new QLabel(this);
        pathError_->setObjectName(QStringLiteral("new_scan_path_error"));
        pathError_->setWordWrap(true);
        QPalette palette = pathError_->palette();
        palette.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
        pathError_->setPalette(palette);
        pathError_->hide();
        column->addWidget(pathError_);
        column->addStretch(1);

        connect(pickDisk_, &QPushButton::clicked, this,
                [this] { startScreenTask(this, [this] { return pickDisk(); }); });
        connect(pickFiles_, &QPushButton::clicked, this,
                [this] { startScreenTask(this, [this] { return pickImageFiles(); }); });
        // Connected after the items were added, so their selection of index 0 is not heard here;
        // pgVersion_ therefore starts as "16", the first item's data, and must be changed together
        // with it. An index below 0 means no current item and gives the same value.
        connect(version_, &QComboBox::currentIndexChanged, this, [this](int index) {
            pgVersion_ = index < 0 ? QStringLiteral("16") : version_->itemData(index).toString();
        });
        // Asked early so that the list is usually cached when the disk dialog opens; the
        // answer itself is not needed here.
        startScreenTask(this, [&api = api_]() -> QCoro::Task<> {
            // api refers to the service itself, so the listing uses no member of the dialog.
            QCoro::Task<QList<DiskInfo>> listing = api.listDisks();
            (void)co_await std::move(listing);
        });
    }

    // The key filter goes on the overlay, so eventFilter serves two objects: the overlay from here
    // on and the name field from the constructor.
    void attach(DialogOverlay* overlay, QWidget* frame, DialogActionButtons actions) {
        overlay_ = overlay;
        frame_ = frame;
        actions_ = actions;
        overlay->installEventFilter(this);
    }

    // A name made only of spaces counts as empty and gives the default; "  a " gives "a".
    QString taskName() const {
        const QString trimmed = name_->text().trimmed();
        return trimmed.isEmpty() ? defaultName_ : trimmed;
    }
    // Empty until a creation has succeeded, and still empty afterwards if the callback returned no
    // id.
    const std::optional<QString>& result() const { return result_; }

    // Runs one creation from the check of the source to the closing of the dialog. busy_ is set
    // before the first suspension, so a second OK during the listing or the creation returns at
    // once. The widget can be destroyed during a co_await, so self is tested after each one before
    // a member is used.
    QCoro::Task<> start() {
        if (busy_ || !validate()) co_return;
        QPointer<NewScanDialogState> self(this);
        setBusy(true);
        ScanCreateRequest request;
        // Name and version are read before the first wait; a later edit of the name field, which
        // setBusy leaves enabled, does not reach this request.
        request.name = taskName();
        request.pgVersion = pgVersion_;
        if (source_ == ScanSource::disk) {
            // A copy, because onDiskSelected can replace disk_ while the listing is awaited, and
            // the comparison needs the disk that this request was built from.
            const DiskChoice checked = disk_;
            request.kind = 2;
            request.path = path_->text().trimmed();
            request.startSector = checked.startSector;
            request.endSector = checked.endSector;
            // The number may have moved to another disk since the list was read.
            QCoro::Task<QList<DiskInfo>> listing = api_.listDisksUncached();
            const QList<DiskInfo> disks = co_await std::move(listing);
            if (!self) co_return;
            if (!diskStillListed(disks, checked)) {
                // Clears the selection only while it is still the path that was checked; another
                // choice made during the wait stays.
                if (source_ == ScanSource::disk && disk_.path == checked.path) {
                    disk_ = DiskChoice{};
                    path_->clear();
                }
                setBusy(false);
                // With the field cleared and source_ still disk, this shows the message to select
                // a disk.
                validate();
                co_return;
            }
        } else {
            // path stays empty and the sectors stay unset for files; createFromScanDialog passes
            // the empty path on as none.
            request.kind = 0;
            request.paths = files_;
        }
        // The call of the callback is inside the try as well, so an exception thrown by the call
        // itself is handled like one from the awaited task.
        try {
            QCoro::Task<std::optional<QString>> creating = onCreate_(std::move(request));
            const std::optional<QString> id = co_await std::move(creating);
            if (!self) co_return;
            setBusy(false);
            // Stored before finish, because showNewScanDialog reads it as soon as exec completes.
            result_ = id;
            // The cast gives null when the overlay is gone or its DialogOverlay part is already
            // destroyed; nothing is finished then.
            if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data()))
                overlay->finish(true);
        } catch (const std::exception& error) {
            if (!self) co_return;
            setBusy(false);
            // The inputs stay; the failure shows over the dialog.
            startScreenTask(this, [this, message = failureText(error)] {
                return showFailure(this, isChinese_, message);
            });
        }
    }

    // The Cancel button, the frame's close action and Escape all come through here, so this one
    // test of busy_ holds for the three of them.
    void cancel() {
        if (busy_) return;
        if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data())) overlay->finish(false);
    }

  protected:
    // The name field's events are passed on after applyTaskNameFocus has seen them. Escape on the
    // overlay is consumed even while busy, when cancel does nothing.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == name_) {
            applyTaskNameFocus(name_, defaultName_, event);
        } else if (watched == overlay_ && event->type() == QEvent::KeyPress &&
                   static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            cancel();
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    QCoro::Task<> pickDisk() {
        QPointer<NewScanDialogState> self(this);
        QCoro::Task<> choosing =
            showDiskSelectDialog(this, api_, isChinese_, [self](const DiskChoice& choice) {
                if (self) self->onDiskSelected(choice);
            });
        co_await std::move(choosing);
    }

    // disk_ keeps the kernel name and size that start compares with the fresh listing, while the
    // path field supplies the request's path.
    void onDiskSelected(const DiskChoice& choice) {
        source_ = ScanSource::disk;
        files_.clear();
        disk_ = choice;
        path_->setText(choice.path);
        changed();
    }

    QCoro::Task<> pickImageFiles() {
        QPointer<NewScanDialogState> self(this);
        QCoro::Task<QStringList> picking =
            FilePicker::current().pickFiles(this, text(Text::NewScanFilesTitle, isChinese_));
        const QStringList answer = co_await std::move(picking);
        if (!self) co_return;
        const QStringList usable = pickedPaths(answer);
        // An answer without a usable path leaves the earlier source as it was, including a disk.
        if (usable.isEmpty()) co_return;
        source_ = ScanSource::files;
        files_ = usable;
        disk_ = DiskChoice{};
        path_->setText(scanPathText(files_, isChinese_));
        // setText puts the cursor at the end, which would scroll a long text to its tail; position
        // 0 shows its beginning.
        path_->setCursorPosition(0);
        changed();
    }

    // The messages follow each change on the next turn.
    void changed() {
        startScreenTask(this, [self = QPointer<NewScanDialogState>(this)]() -> QCoro::Task<> {
            QCoro::Task<> turn = Timing::current().yieldOnce();
            co_await std::move(turn);
            if (self) self->validate();
        });
    }

    // Updates the error line and returns whether a source is present. With source_ none, files_ is
    // empty too, so that case falls into the second branch and asks for a path. The name needs no
    // check because taskName falls back to the default.
    bool validate() {
        QString message;
        if (source_ == ScanSource::disk) {
            if (path_->text().trimmed().isEmpty())
                message = text(Text::NewScanSelectDisk, isChinese_);
        } else if (files_.isEmpty()) {
            message = text(Text::NewRecoveryPickPath, isChinese_);
        }
        pathError_->setText(message);
        pathError_->setVisible(!message.isEmpty());
        return message.isEmpty();
    }

    // Can be called twice with the same value: the indicator is made only when there is none and
    // deleted only when there is one.
    void setBusy(bool busy) {
        busy_ = busy;
        version_->setEnabled(!busy);
        if (actions_.ok) {
            actions_.ok->setEnabled(!busy);
            actions_.ok->setText(busy ? QString() : text(Text::DialogOk, isChinese_));
            if (busy && !okBusy_) {
                okBusy_ = makeBusyIndicator(actions_.ok);
                okBusy_->setFixedSize(40, 4);
                // Centres the 40 by 4 indicator over the blanked label: on a button 100 wide and
                // 36 high it lands at (30, 16).
                okBusy_->move((actions_.ok->width() - 40) / 2, (actions_.ok->height() - 4) / 2);
                okBusy_->show();
            } else if (!busy && okBusy_) {
                delete okBusy_;
                // A plain pointer does not become null on delete; without this reset the next busy
                // phase would make no indicator.
                okBusy_ = nullptr;
            }
        }
        if (actions_.cancel) actions_.cancel->setEnabled(!busy);
        if (frame_) {
            // The close button belongs to the frame and is found by object name, so this string
            // must match the name given there.
            if (auto* close = frame_->findChild<QToolButton*>(QStringLiteral("dialog_close")))
                close->setVisible(!busy);
        }
    }

    // Held by reference and not owned: the service must outlive the dialog and the tasks it
    // starts.
    RecoveryApi& api_;
    bool isChinese_;
    ScanCreateCallback onCreate_;
    QString defaultName_;
    ScanSource source_ = ScanSource::none;
    QStringList files_;
    DiskChoice disk_;
    QString pgVersion_ = QStringLiteral("16");
    bool busy_ = false;
    std::optional<QString> result_;

    // A QWidget pointer: events reach the filter while the overlay is being destroyed.
    QPointer<QWidget> overlay_;
    QPointer<QWidget> frame_;
    DialogActionButtons actions_;
    QWidget* okBusy_ = nullptr;
    QLineEdit* name_;
    QComboBox* version_;
    QLineEdit* path_;
    QPushButton* pickDisk_;
    QPushButton* pickFiles_;
    QLabel* pathError_;
};

}  // namespace

// lastIndexOf gives −1 for a missing separator, so a path with neither comes back whole through
// mid(0). In "a/b\c.img" the separators are at 1 and 3, the larger wins and the result is "c.img".
// A path that ends in a separator gives an empty text.
QString fileBaseName(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

QString scanPathText(const QStringList& files, bool isChinese) {
    if (files.isEmpty()) return {};
    if (files.size() == 1) return files.first();
    return scanFilesText(files.size(), fileBaseName(files.first()), isChinese);
}

// The first entry with the chosen path decides. If the choice was sdb and that path now belongs to
// sdc, the result is false, even if sdb is listed under another path.
bool diskStillListed(const QList<DiskInfo>& disks, const DiskChoice& choice) {
    for (const DiskInfo& disk : disks) {
        if (disk.path != choice.path) continue;
        return disk.kernelName == choice.kernelName && disk.sizeBytes == choice.sizeBytes;
    }
    return false;
}

// request is taken by value and lives in the coroutine's frame across the wait; api is a reference
// and must outlive the call.
QCoro::Task<std::optional<QString>> createFromScanDialog(RecoveryApi& api,
                                                         ScanCreateRequest request) {
    std::optional<QString> path;
    if (!request.path.isEmpty()) path = request.path;
    QCoro::Task<QString> creating =
        api.createScanTask(request.name, request.pgVersion, request.kind, path, request.paths,
                           request.startSector, request.endSector);
    const QString id = co_await std::move(creating);
    co_return std::optional<QString>(id);
}

QCoro::Task<std::optional<QString>> showNewScanDialog(QWidget* context, RecoveryApi& api,
                                                      bool isChinese, ScanCreateCallback onCreate) {
    // Both of the overlay's own ways to close are off, so that closing goes through the body's
    // cancel, which refuses while busy.
    auto* overlay = new DialogOverlay(context, {.closeOnBarrier = false, .closeOnEscape = false});
    auto* body = new NewScanDialogState(api, isChinese, std::move(onCreate));
    // The button callbacks, the close handler and the code after exec can run when the body is
    // already gone, so each tests this guard first.
    QPointer<NewScanDialogState> guard(body);
    DialogActionButtons actions = dialogActionButtons(
        isChinese,
        [guard] {
            if (guard) guard->cancel();
        },
        [guard] {
            if (guard) startScreenTask(guard, [guard] { return guard->start(); });
        });
    DialogFrameLayout layout;
    layout.width = 640;
    layout.height = 560;
    layout.title = text(Text::NewScanTitle, isChinese);
    layout.body = body;
    layout.actions = {actions.row};
    layout.onClose = [guard] {
        if (guard) guard->cancel();
    };
    auto* frame = new DialogFrame(std::move(layout));
    overlay->setFrame(frame);
    body->attach(overlay, frame, actions);
    QCoro::Task<bool> showing = overlay->exec();
    const bool confirmed = co_await std::move(showing);
    // A cancelled dialog and a destroyed body both give none; a confirmed one gives the callback's
    // answer, which can itself be none.
    if (!confirmed || !guard) co_return std::nullopt;
    co_return std::optional<QString>(guard->result());
}

}  // namespace varnholt::ui
