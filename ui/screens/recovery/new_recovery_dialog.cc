/*
 * Runs a modal form that collects recovery inputs, hands them to a creation callback and returns
 * the new task's id. showNewRecoveryDialog joins overlay, frame and form body and awaits the
 * overlay; the body's start() validates, turns its state into a request, awaits the callback,
 * stores the id and finishes the overlay, after which the id is read back from the body. Picks and
 * removals edit the input list, then redraw from it at once and validate one turn later. While the
 * callback runs, a busy flag blocks further picks, removals and closing. attach() has to run
 * before the overlay is shown, since closing and button state go through the pointers it stores.
 */
#include "ui/screens/recovery/new_recovery_dialog.h"

#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/work_root.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/service/recovery_api.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace varnholt::ui {
namespace {

// Started, never awaited: a line that cannot be written holds nothing up.
void logLine(QString scope, QString message) {
    // The strings are parameters, not captures: parameters are kept in the coroutine frame, while
    // captures would sit in the temporary closure, which is gone after this statement although the
    // coroutine may still be suspended.
    [](QString scope, QString message) -> QCoro::Task<> {
        try {
            QCoro::Task<QString> resolving = resolveWorkRoot();
            const QString root = co_await std::move(resolving);
            (void)TaskLogger::forFile(root).info(scope, message);
        } catch (...) {
        }
    }(std::move(scope), std::move(message));
}

QLabel* fieldLabel(const QString& value, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    QFont font;
    font.setWeight(QFont::DemiBold);
    setOwnFont(label, font);
    return label;
}

// Starts hidden. validate() gives it text and shows it, and setChinese() reads the hidden state to
// learn whether messages have to be translated.
QLabel* errorLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
    label->setPalette(palette);
    label->hide();
    return label;
}

// The dialog's body and state.
class NewRecoveryBody : public QWidget {
  public:
    // The default name is stamped once here, so its time is that of opening the dialog, not of
    // pressing OK.
    NewRecoveryBody(RecoveryApi& api, bool isChinese, RecoveryCreateCallback onCreate)
        : api_(api),
          isChinese_(isChinese),
          onCreate_(std::move(onCreate)),
          defaultName_(defaultTaskName(false, isChinese)) {
        setObjectName(QStringLiteral("new_recovery"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        nameLabel_ = fieldLabel(text(Text::NewRecoveryTaskName, isChinese), this);
        column->addWidget(nameLabel_);
        name_ = new QLineEdit(defaultName_, this);
        name_->setObjectName(QStringLiteral("new_recovery_name"));
        // Lets eventFilter() see the field's focus events, which clear and restore the default
        // name.
        name_->installEventFilter(this);
        column->addWidget(name_);
        versionLabel_ = fieldLabel(text(Text::NewRecoveryVersion, isChinese), this);
        column->addWidget(versionLabel_);
        version_ = new QComboBox(this);
        version_->setObjectName(QStringLiteral("new_recovery_version"));
        // The item data ("16", "15") is what goes into the request; the visible text is for the
        // user alone.
        version_->addItem(QStringLiteral("PostgreSQL 16"), QStringLiteral("16"));
        version_->addItem(QStringLiteral("PostgreSQL 15"), QStringLiteral("15"));
        column->addWidget(version_);
        hint_ = new QLabel(text(Text::NewRecoveryDialogHint, isChinese), this);
        hint_->setWordWrap(true);
        column->addWidget(hint_);
        auto* adds = new QHBoxLayout;
        addFolder_ =
            makeButton(text(Text::NewRecoveryAddFolder, isChinese), ButtonRole::Outlined, this);
        addFolder_->setObjectName(QStringLiteral("new_recovery_add_folder"));
        addFiles_ =
            makeButton(text(Text::NewRecoveryAddFiles, isChinese), ButtonRole::Outlined, this);
        addFiles_->setObjectName(QStringLiteral("new_recovery_add_files"));
        adds->addWidget(addFolder_);
        adds->addWidget(addFiles_);
        adds->addStretch(1);
        column->addLayout(adds);
        inputsLabel_ = fieldLabel(text(Text::NewRecoveryInputs, isChinese), this);
        column->addWidget(inputsLabel_);
        empty_ = new QLabel(text(Text::NewRecoveryNoInput, isChinese), this);
        empty_->setObjectName(QStringLiteral("new_recovery_no_input"));
        column->addWidget(empty_);
        scroll_ = new QScrollArea(this);
        scroll_->setObjectName(QStringLiteral("new_recovery_inputs"));
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        column->addWidget(scroll_);
        inputsError_ = errorLabel("new_recovery_inputs_error", this);
        column->addWidget(inputsError_);
        sqlHint_ = new QLabel(text(Text::NewRecoveryNeedsSql, isChinese), this);
        sqlHint_->setObjectName(QStringLiteral("new_recovery_sql_hint"));
        column->addWidget(sqlHint_);
        sqlLabel_ = fieldLabel(text(Text::NewRecoverySqlLabel, isChinese), this);
        column->addWidget(sqlLabel_);
        sql_ = new QLineEdit(this);
        sql_->setObjectName(QStringLiteral("new_recovery_sql"));
        // Read-only, so the shown path can change only together with structureSqlPath_, the value
        // that is checked and sent.
        sql_->setReadOnly(true);
        pickSql_ = sql_->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                   QLineEdit::TrailingPosition);
        pickSql_->setObjectName(QStringLiteral("new_recovery_pick_sql"));
        pickSql_->setToolTip(text(Text::NewRecoverySelectSql, isChinese));
        column->addWidget(sql_);
        sqlError_ = errorLabel("new_recovery_sql_error", this);
        column->addWidget(sqlError_);
        column->addStretch(1);

        connect(addFiles_, &QPushButton::clicked, this,
                [this] { startScreenTask(this, [this] { return pickFiles(); }); });
        connect(addFolder_, &QPushButton::clicked, this,
                [this] { startScreenTask(this, [this] { return pickFolder(); }); });
        connect(pickSql_, &QAction::triggered, this,
                [this] { startScreenTask(this, [this] { return pickStructureSql(); }); });
        // Connected after the items are added, so the index change from -1 to 0 made by the first
        // addItem does not arrive here. pgVersion_ therefore starts at "16" itself, matching that
        // first item.
        connect(version_, &QComboBox::currentIndexChanged, this, [this](int index) {
            pgVersion_ = index < 0 ? QStringLiteral("16") : version_->itemData(index).toString();
        });
        // Has to come last: it touches nearly all the widgets created above, and sets which of
        // them are visible for an empty input list.
        rebuild();
    }

    // Called once the body sits in its frame. Before that cancel() and start() find no overlay to
    // finish, and setBusy() skips the buttons.
    void attach(DialogOverlay* overlay, QWidget* frame, DialogActionButtons actions) {
        overlay_ = overlay;
        frame_ = frame;
        actions_ = actions;
        // The overlay's own Escape handling is switched off, so this filter takes the key and
        // routes it through cancel(), which refuses while busy.
        overlay->installEventFilter(this);
    }

    // True for exactly one input that was not picked as a folder. One file gives true; two files,
    // one folder or an empty list give false. The size test comes first because first() needs a
    // non-empty list.
    bool needsStructureSql() const {
        return inputs_.size() == 1 && !folderInputs_.contains(inputs_.first());
    }
    // A blank field counts as the default name, which matters when the name is read while the
    // field is focused and was just cleared.
    QString taskName() const {
        const QString trimmed = name_->text().trimmed();
        return trimmed.isEmpty() ? defaultName_ : trimmed;
    }
    const std::optional<QString>& result() const { return result_; }
    bool busy() const { return busy_; }

    QCoro::Task<> start() {
        // The busy test comes first, so a second trigger during creation neither starts another
        // task nor touches the messages.
        if (busy_ || !validate()) co_return;
        // The body can be destroyed while the callback is awaited, so after the await no member is
        // used before this pointer has been tested.
        QPointer<NewRecoveryBody> self(this);
        // Set before the first suspension, so the form is already locked when control returns to
        // the event loop.
        setBusy(true);
        logLine(QStringLiteral("ui.startRecovery"),
                QStringLiteral("sources=%1 pg=%2").arg(inputs_.size()).arg(pgVersion_));
        RecoveryCreateRequest request;
        request.name = taskName();
        request.pgVersion = pgVersion_;
        request.isPair = needsStructureSql();
        // validate() has passed, so a pair request has a non-empty SQL path here. A pair leaves
        // `paths` unset, any other request leaves ddlPath and heapPath empty; dataFolder and
        // encoding keep their defaults in both cases.
        if (request.isPair) {
            request.ddlPath = structureSqlPath_.value_or(QString());
            request.heapPath = inputs_.first();
        } else {
            request.paths = inputs_;
        }
        try {
            QCoro::Task<std::optional<QString>> creating = onCreate_(std::move(request));
            const std::optional<QString> id = co_await std::move(creating);
            if (!self) co_return;
            setBusy(false);
            // Stored before finish(), because finishing lets showNewRecoveryDialog go on and read
            // it. A callback that answers without an id closes the dialog too, and the caller then
            // gets none.
            result_ = id;
            // overlay_ is kept as a plain QWidget pointer and cast back here; the cast yields null
            // when the overlay is already gone, and finishing is skipped.
            if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data()))
                overlay->finish(true);
            co_return;
        } catch (const std::exception& error) {
            // co_await is not allowed inside a handler, so the failure dialog runs as a task of
            // its own. Its text is captured by value, since the exception object ends with this
            // handler.
            if (!self) co_return;
            setBusy(false);
            // The inputs stay; the failure shows over the dialog.
            startScreenTask(this, [this, message = failureText(error)] {
                return showFailure(this, isChinese_, message);
            });
        }
    }

    // Every text in the other language (the app's language switch). A name still at its
    // default takes the other language's kind word before the same time.
    void setChinese(bool chinese) {
        if (chinese == isChinese_) return;
        isChinese_ = chinese;
        // Takes the last two blank-separated parts: "Recovery Task yyyy-MM-dd HH:mm:ss" gives
        // "yyyy-MM-dd HH:mm:ss". The date and time are reused, so switching the language does not
        // change the stamp.
        const QString stamp = defaultName_.section(u' ', -2);
        const QString otherDefault = text(Text::RecoveryTaskWord, chinese) + u' ' + stamp;
        // Compared with the old default before that is overwritten. An edited name stays as it is;
        // a field cleared by focus stays blank and receives the new default when focus leaves it.
        if (name_->text() == defaultName_) name_->setText(otherDefault);
        defaultName_ = otherDefault;
        nameLabel_->setText(text(Text::NewRecoveryTaskName, chinese));
        versionLabel_->setText(text(Text::NewRecoveryVersion, chinese));
        hint_->setText(text(Text::NewRecoveryDialogHint, chinese));
        addFolder_->setText(text(Text::NewRecoveryAddFolder, chinese));
        addFiles_->setText(text(Text::NewRecoveryAddFiles, chinese));
        inputsLabel_->setText(text(Text::NewRecoveryInputs, chinese));
        empty_->setText(text(Text::NewRecoveryNoInput, chinese));
        sqlHint_->setText(text(Text::NewRecoveryNeedsSql, chinese));
        sqlLabel_->setText(text(Text::NewRecoverySqlLabel, chinese));
        pickSql_->setToolTip(text(Text::NewRecoverySelectSql, chinese));
        if (actions_.cancel) actions_.cancel->setText(text(Text::Cancel, chinese));
        // While busy the OK text is blank to make room for the progress bar; setBusy(false) writes
        // it later in the language then current.
        if (actions_.ok && !busy_) actions_.ok->setText(text(Text::DialogOk, chinese));
        // Input rows hold their own translated tooltips, so they are built anew.
        rebuild();
        // Messages already shown are shown again in the new language.
        if (!inputsError_->isHidden() || !sqlError_->isHidden()) validate();
    }

    // The common exit of the Cancel button, the frame's close action and Escape; the busy test
    // here is what keeps all three from closing the dialog during creation.
    void cancel() {
        if (busy_) return;
        if (auto* overlay = qobject_cast<DialogOverlay*>(overlay_.data())) overlay->finish(false);
    }

  protected:
    // Focus events are observed and passed on, so the field still handles them itself. Escape is
    // consumed even when cancel() refuses it, so it goes no further while busy.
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
    QCoro::Task<> pickFiles() {
        QPointer<NewRecoveryBody> self(this);
        QCoro::Task<QStringList> picking =
            FilePicker::current().pickFiles(this, text(Text::NewRecoveryFilesTitle, isChinese_));
        const QStringList answer = co_await std::move(picking);
        if (!self) co_return;
        // Blank entries are dropped and the others kept exactly as given. A picker that returns
        // nothing usable leaves inputs and SQL file untouched.
        QStringList usable;
        for (const QString& path : answer) {
            if (!path.trimmed().isEmpty()) usable << path;
        }
        if (usable.isEmpty()) co_return;
        logLine(QStringLiteral("ui.pathSelect"),
                QStringLiteral("files selected=%1").arg(usable.size()));
        for (const QString& path : usable) {
            // New picks are appended to earlier ones; a path already listed, compared as exact
            // text, is not added twice.
            if (!inputs_.contains(path)) inputs_ << path;
        }
        // The SQL file was chosen for the earlier inputs, so any accepted pick drops it, even when
        // every picked path was already listed.
        clearSql();
        changed();
    }

    QCoro::Task<> pickFolder() {
        QPointer<NewRecoveryBody> self(this);
        QCoro::Task<QStringList> picking =
            FilePicker::current().pickFolder(this, text(Text::NewRecoveryFolderTitle, isChinese_));
        const QStringList answer = co_await std::move(picking);
        if (!self) co_return;
        const QStringList paths = pickedPaths(answer);
        if (paths.isEmpty()) co_return;
        logLine(QStringLiteral("ui.pathSelect"), QStringLiteral("folder selected"));
        // One folder is taken per pick: the first path, trimmed.
        const QString path = paths.first().trimmed();
        if (path.isEmpty()) co_return;
        if (!inputs_.contains(path)) inputs_ << path;
        // Done even for a path that is already listed, so an entry first added as a file turns
        // into a folder and stops asking for a SQL file.
        folderInputs_.insert(path);
        clearSql();
        changed();
    }

    QCoro::Task<> pickStructureSql() {
        QPointer<NewRecoveryBody> self(this);
        QStringList extensions;
        extensions << QStringLiteral("sql");
        QCoro::Task<QStringList> picking = FilePicker::current().pickFile(
            this, text(Text::NewRecoverySqlTitle, isChinese_), extensions);
        const QStringList answer = co_await std::move(picking);
        if (!self) co_return;
        const QStringList paths = pickedPaths(answer);
        if (paths.isEmpty()) co_return;
        // Replaces an earlier choice. The inputs have not changed, so clearSql() is not called
        // here.
        structureSqlPath_ = paths.first();
        sql_->setText(paths.first());
        changed();
    }

    // Clears the path from both collections, which keeps folderInputs_ a subset of inputs_;
    // otherwise the same path added later as a file would still count as a folder.
    void removeInput(const QString& path) {
        inputs_.removeAll(path);
        folderInputs_.remove(path);
        clearSql();
        changed();
    }

    // The stored path and the shown text are reset together, so the field never shows a file that
    // would not be sent.
    void clearSql() {
        structureSqlPath_.reset();
        sql_->clear();
    }

    // A change shows at once; its messages follow on the next turn.
    void changed() {
        rebuild();
        startScreenTask(this, [self = QPointer<NewRecoveryBody>(this)]() -> QCoro::Task<> {
            QCoro::Task<> turn = Timing::current().yieldOnce();
            co_await std::move(turn);
            // The dialog may have been closed during the yielded turn.
            if (self) self->validate();
        });
    }

    // Not a pure check: it rewrites both error labels each time and returns true only when neither
    // has a message. With no inputs only the first message shows; with a single ordinary file and
    // no SQL file, only the second.
    bool validate() {
        QString inputsMessage;
        if (inputs_.isEmpty()) {
            inputsMessage = text(Text::NewRecoveryPickPath, isChinese_);
        } else {
            for (const QString& path : inputs_) {
                // The first scan-only source decides the message, so the remaining paths need no
                // look.
                if (api_.isScanOnlySource(path)) {
                    inputsMessage = text(Text::NewRecoveryUseScan, isChinese_);
                    break;
                }
            }
        }
        const QString sqlMessage =
            needsStructureSql() && structureSqlPath_.value_or(QString()).isEmpty()
                ? text(Text::NewRecoverySqlMissing, isChinese_)
                : QString();
        inputsError_->setText(inputsMessage);
        inputsError_->setVisible(!inputsMessage.isEmpty());
        sqlError_->setText(sqlMessage);
        sqlError_->setVisible(!sqlMessage.isEmpty());
        return inputsMessage.isEmpty() && sqlMessage.isEmpty();
    }

    // Called in pairs around the creation callback. The rebuild renews the row buttons with the
    // new state; the rest handles the parts outside the body, which exist only after attach().
    void setBusy(bool busy) {
        busy_ = busy;
        rebuild();
        if (actions_.ok) {
            actions_.ok->setEnabled(!busy);
            actions_.ok->setText(busy ? QString() : text(Text::DialogOk, isChinese_));
            // At most one bar exists at a time, so repeated calls with the same value neither
            // stack bars nor delete twice.
            if (busy && !okBusy_) {
                okBusy_ = makeBusyIndicator(actions_.ok);
                okBusy_->setFixedSize(40, 4);
                // Centres the 40 by 4 bar on the button: at the minimum width of 72 it starts at x
                // = (72 - 40) / 2 = 16.
                okBusy_->move((actions_.ok->width() - 40) / 2, (actions_.ok->height() - 4) / 2);
                // A child added to a parent that is already visible stays hidden until it is shown
                // explicitly.
                okBusy_->show();
            } else if (!busy && okBusy_) {
                delete okBusy_;
                okBusy_ = nullptr;
            }
        }
        if (actions_.cancel) actions_.cancel->setEnabled(!busy);
        if (frame_) {
            // The close button belongs to the frame and is looked up by object name; without a
            // match this step is skipped.
            if (auto* close = frame_->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
                close->setVisible(!busy);
            }
        }
    }

    // Derives what is enabled and visible from the inputs and the busy flag, and makes a fresh row
    // for each input. Code that changes either must call it, since nothing else keeps the widgets
    // in step.
    void rebuild() {
        version_->setEnabled(!busy_);
        addFiles_->setEnabled(!busy_);
        addFolder_->setEnabled(!busy_);
        pickSql_->setEnabled(!busy_);
        empty_->setVisible(inputs_.isEmpty());
        scroll_->setVisible(!inputs_.isEmpty());
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(4, 4, 4, 4);
        rows->setSpacing(2);
        for (const QString& path : inputs_) {
            auto* row = new QWidget(list);
            row->setObjectName(QStringLiteral("new_recovery_input"));
            // The row carries the full path and its kind as properties, because the label may show
            // a shortened path.
            row->setProperty("path", path);
            row->setProperty("folder", folderInputs_.contains(path));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* icon = new QLabel(row);
            icon->setPixmap(style()
                                ->standardIcon(folderInputs_.contains(path) ? QStyle::SP_DirIcon
                                                                            : QStyle::SP_FileIcon)
                                .pixmap(16, 16));
            auto* label = new QLabel(row);
            // The horizontal policy ignores the text's width, so a long path cannot push the
            // remove button out of view; the list has no horizontal scroll bar.
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            // Cuts the middle at 480 pixels, keeping the start of the path and the file name
            // readable; the tooltip has the whole path.
            label->setText(label->fontMetrics().elidedText(path, Qt::ElideMiddle, 480));
            label->setToolTip(path);
            auto* remove = new QToolButton(row);
            remove->setObjectName(QStringLiteral("new_recovery_remove"));
            remove->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
            remove->setToolTip(text(Text::NewRecoveryRemove, isChinese_));
            remove->setAutoRaise(true);
            remove->setEnabled(!busy_);
            // `path` is captured by value, because the loop variable refers to an element of the
            // list that removeInput() changes.
            connect(remove, &QToolButton::clicked, this, [this, path] { removeInput(path); });
            line->addWidget(icon);
            line->addWidget(label, 1);
            line->addWidget(remove);
            rows->addWidget(row);
        }
        rows->addStretch(1);
        // takeWidget() hands ownership back, so the old list is deleted here. On the first call it
        // returns null, which delete accepts. setWidget() then takes over the new list.
        delete scroll_->takeWidget();
        scroll_->setWidget(list);
        // As tall as its rows, up to 112.
        scroll_->setFixedHeight(
            std::min(112, list->sizeHint().height() + 2 * scroll_->frameWidth()));
        const bool needs = needsStructureSql();
        sqlHint_->setVisible(needs);
        sqlLabel_->setVisible(needs);
        sql_->setVisible(needs);
        // Hides an outdated message at once instead of waiting for the validation that follows a
        // turn later. The error is never shown from here.
        if (!needs) sqlError_->hide();
    }

    // Used by validate() for each path, so it must outlive the body; creation itself goes through
    // onCreate_.
    RecoveryApi& api_;
    bool isChinese_;
    RecoveryCreateCallback onCreate_;
    // The reference for "name not edited", used by the focus rule and the language switch, and the
    // fallback for a blank name.
    QString defaultName_;
    // In the order picked, without duplicates.
    QStringList inputs_;
    QSet<QString> folderInputs_;
    // Dropped whenever the inputs change, so it belongs to the current list.
    std::optional<QString> structureSqlPath_;
    QString pgVersion_ = QStringLiteral("16");
    bool busy_ = false;
    // Set by start() just before it finishes the overlay; stays empty after a cancel.
    std::optional<QString> result_;

    // Guarded pointers, because the body does not own the overlay or the frame and must notice
    // when they are gone.
    QPointer<QWidget> overlay_;
    QPointer<QWidget> frame_;
    DialogActionButtons actions_;
    // Child of the OK button; non-null only while the busy bar is up.
    QWidget* okBusy_ = nullptr;
    QLabel* nameLabel_;
    QLabel* versionLabel_;
    QLabel* hint_;
    QLabel* inputsLabel_;
    QLineEdit* name_;
    QComboBox* version_;
    QPushButton* addFolder_;
    QPushButton* addFiles_;
    QLabel* empty_;
    QScrollArea* scroll_;
    QLabel* inputsError_;
    QLabel* sqlHint_;
    QLabel* sqlLabel_;
    QLineEdit* sql_;
    QAction* pickSql_;
    QLabel* sqlError_;
};

}  // namespace

// Both comparisons trim, so blanks around an unedited default do not count as an edit. The body
// calls this from its event filter, so the text changes before the field handles the focus event.
void applyTaskNameFocus(QLineEdit* name, const QString& defaultName, const QEvent* event) {
    if (event->type() == QEvent::FocusIn && name->text().trimmed() == defaultName.trimmed()) {
        name->clear();
    } else if (event->type() == QEvent::FocusOut && name->text().trimmed().isEmpty()) {
        name->setText(defaultName);
    }
}

QString defaultTaskName(bool isScanTask, bool isChinese) {
    // now() counts microseconds while Qt expects milliseconds: 1,500,000 becomes 1,500. The name
    // shows whole seconds, so two names made within one second are equal.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Timing::current().now() / 1000);
    return text(isScanTask ? Text::ScanTaskWord : Text::RecoveryTaskWord, isChinese) + u' ' +
           now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

DialogActionButtons dialogActionButtons(bool isChinese, std::function<void()> onCancel,
                                        std::function<void()> onOk) {
    DialogActionButtons buttons;
    // Has no parent yet; the caller hands it to a dialog frame's layout. Both buttons are children
    // of the row and go with it.
    buttons.row = new QWidget;
    auto* row = new QHBoxLayout(buttons.row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    buttons.cancel = makeButton(text(Text::Cancel, isChinese), ButtonRole::Text, buttons.row);
    buttons.cancel->setObjectName(QStringLiteral("dialog_cancel"));
    buttons.ok = makeButton(text(Text::DialogOk, isChinese), ButtonRole::Filled, buttons.row);
    buttons.ok->setObjectName(QStringLiteral("dialog_ok"));
    buttons.ok->setMinimumWidth(72);
    row->addStretch(1);
    row->addWidget(buttons.cancel);
    row->addSpacing(12);
    row->addWidget(buttons.ok);
    // The row is the context object of both connections, so neither callback runs after the row is
    // destroyed.
    QObject::connect(buttons.cancel, &QPushButton::clicked, buttons.row, std::move(onCancel));
    QObject::connect(buttons.ok, &QPushButton::clicked, buttons.row, std::move(onOk));
    return buttons;
}

QString failureText(const std::exception& error) {
    // A pointer dynamic_cast gives null on a mismatch instead of throwing, so the tests fall
    // through in turn until what() is read as UTF-8.
    if (const auto* api = dynamic_cast<const RecoveryApiException*>(&error)) return api->message();
    if (const auto* ui = dynamic_cast<const UiError*>(&error)) return ui->textForm();
    return QString::fromUtf8(error.what());
}

// `message` is taken by value, so the coroutine has its own copy however long the dialog stays
// open.
QCoro::Task<> showFailure(QWidget* context, bool isChinese, QString message) {
    auto* overlay = new DialogOverlay(context, {});
    QPointer<DialogOverlay> guard(overlay);
    auto* scroll = new QScrollArea;
    // The label follows the viewport's width, so long text wraps and scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* label = new QLabel(message);
    label->setObjectName(QStringLiteral("failure_text"));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(label);
    QPushButton* close = makeButton(text(Text::AboutClose, isChinese), ButtonRole::Filled);
    close->setObjectName(QStringLiteral("failure_close"));
    // Captures the guarded pointer, so a click that arrives after the overlay is gone does
    // nothing.
    QObject::connect(close, &QPushButton::clicked, close, [guard] {
        if (guard) guard->finish(false);
    });
    DialogFrameLayout layout;
    layout.width = 440;
    layout.height = 260;
    layout.title = text(Text::ProgressFailed, isChinese);
    layout.body = scroll;
    layout.actions = {close};
    overlay->setFrame(new DialogFrame(std::move(layout)));
    QCoro::Task<bool> showing = overlay->exec();
    co_await std::move(showing);
}

// The request is taken by value and lives in the coroutine frame until the facade answers.
// Failures are not caught here: they reach the awaiting start(), which shows them and keeps the
// dialog open.
QCoro::Task<std::optional<QString>> createFromRecoveryDialog(RecoveryApi& api,
                                                             RecoveryCreateRequest request) {
    if (request.isPair) {
        QCoro::Task<QString> creating = api.createPairTask(
            request.ddlPath, request.heapPath, request.pgVersion, request.encoding, request.name);
        const QString id = co_await std::move(creating);
        co_return std::optional<QString>(id);
    }
    QCoro::Task<QString> creating =
        api.createRecoveryTask(request.paths, request.pgVersion, request.dataFolder, request.name);
    const QString id = co_await std::move(creating);
    co_return std::optional<QString>(id);
}

QCoro::Task<std::optional<QString>> showNewRecoveryDialog(QWidget* context, RecoveryApi& api,
                                                          bool isChinese,
                                                          RecoveryCreateCallback onCreate) {
    // With both options off, a click outside the dialog does not close it, and Escape is left to
    // the body, which checks the busy flag.
    auto* overlay = new DialogOverlay(context, {.closeOnBarrier = false, .closeOnEscape = false});
    auto* body = new NewRecoveryBody(api, isChinese, std::move(onCreate));
    // The callbacks below and the code after the await can run when the body is already destroyed,
    // so they test this pointer first.
    QPointer<NewRecoveryBody> bodyGuard(body);
    DialogActionButtons actions = dialogActionButtons(
        isChinese,
        [bodyGuard] {
            if (bodyGuard) bodyGuard->cancel();
        },
        [bodyGuard] {
            if (bodyGuard) startScreenTask(bodyGuard, [bodyGuard] { return bodyGuard->start(); });
        });
    DialogFrameLayout layout;
    layout.width = 640;
    layout.height = 560;
    // The title is the part of the application title before its first blank.
    layout.title = QString::fromUtf16(kAppTitle).section(u' ', 0, 0);
    layout.body = body;
    layout.actions = {actions.row};
    layout.onClose = [bodyGuard] {
        if (bodyGuard) bodyGuard->cancel();
    };
    auto* frame = new DialogFrame(std::move(layout));
    overlay->setFrame(frame);
    // Needs the finished frame and buttons, and must come before exec(), so that Escape and the
    // busy state work from the moment the dialog shows.
    body->attach(overlay, frame, actions);
    if (AppScope* scope = AppScope::current()) {
        // With the body as context object the connection ends when the body is destroyed, so the
        // raw pointer in the lambda is not used after that.
        QObject::connect(scope, &AppScope::languageChanged, body,
                         [body](bool chinese) { body->setChinese(chinese); });
    }
    QCoro::Task<bool> showing = overlay->exec();
    const bool confirmed = co_await std::move(showing);
    // The body may have gone with the overlay by now; its result is then out of reach, and the
    // answer is the same as for a cancel.
    if (!confirmed || !bodyGuard) co_return std::nullopt;
    co_return std::optional<QString>(bodyGuard->result());
}

}  // namespace varnholt::ui
