/*
 * Leads an export through two dialogs. showExportDialog() collects a folder and a type, waits
 * until it has closed and only then calls onExport. showExportProgressDialog() puts an
 * ExportProgressBody into a frame, opens it and starts runExport(), which feeds percentages to
 * onProgress() and finally stores the outcome in the body's fields. rebuild() draws the running or
 * the final view from those fields alone, so they must be set before it is called. Code that
 * touches a widget after a wait first checks a QPointer, since the dialog may have gone meanwhile.
 */
#include "ui/screens/history/export_dialogs.h"

#include "ui/screens/settings/default_save_path.h"

#include "ui/bridge/errors.h"
#include "ui/bridge/settings_store.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/work_root.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/settings/default_save_path.h"
#include "ui/service/recovery_api.h"
#include "ui/service/table_tree.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace varnholt::ui {
namespace {

// Any word but the two tested here, even an unknown one, gets the caption of the default type.
Text typeText(const QString& type) {
    if (type == u"data_only") return Text::ExportDataOnly;
    if (type == u"structure_only") return Text::ExportStructureOnly;
    return Text::ExportStructureAndData;
}

QLabel* heading(const QString& caption, const char* name, QWidget* parent) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font;
    font.setWeight(QFont::DemiBold);
    setOwnFont(label, font);
    return label;
}

void setRole(QPushButton* button, ButtonRole role) {
    // The same property values makeButton gives; a restyle picks the new one up.
    static const char* const names[] = {"filled", "text", "outlined", "destructive"};
    // The enum's number is the index, so names must keep the order of ButtonRole, and a new role
    // needs an entry here or the read runs past the array.
    button->setProperty("role", QString::fromLatin1(names[static_cast<int>(role)]));
    // Style sheet rules that match on a property are not evaluated again when it changes; without
    // this pair the button would keep its old look.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

void colour(QWidget* widget, QPalette::ColorRole role, const QColor& value) {
    // Starting from the widget's present palette keeps its other roles unchanged.
    QPalette palette = widget->palette();
    palette.setColor(role, value);
    widget->setPalette(palette);
}

const QColor kErrorColour(0xD3, 0x2F, 0x2F);

// The text wrapped at `width`, its first `maxLines` lines, the last of them ending in "…" when
// anything was left out.
QString atMostLines(const QString& value, const QFont& font, int width, int maxLines) {
    QStringList lines;
    for (const QString& paragraph : value.split(u'\n')) {
        // An empty paragraph still takes up one line of the allowance.
        if (paragraph.isEmpty()) {
            lines.append(QString());
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides where this line ends, and so its textLength() and the start of the
            // next createLine(); it has to be set before either is used.
            line.setLineWidth(width);
            lines.append(paragraph.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
    }
    // Text that fits is returned as it came, leaving the wrapping to the label. Only shortened
    // text gets fixed line breaks.
    if (lines.size() <= maxLines) return value;
    lines.resize(maxLines);
    QString last = QFontMetrics(font).elidedText(lines.last() + u'…', Qt::ElideRight, width);
    if (!last.endsWith(u'…')) last += u'…';
    lines.last() = last;
    return lines.join(u'\n');
}

// The export dialog's body: the tables, the save field with its picker, the type segments.
class ExportDialogBody : public QWidget {
  public:
    ExportDialogBody(bool isChinese, const QString& defaultSavePath, const QStringList& names)
        : isChinese_(isChinese) {
        setObjectName(QStringLiteral("export_dialog"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 0, 0);
        column->setSpacing(10);
        column->addWidget(
            heading(text(Text::ExportSelectedTables, isChinese), "export_tables_heading", this));
        auto* list = new QListWidget(this);
        list->setObjectName(QStringLiteral("export_tables"));
        list->setFixedHeight(180);
        // The list is for reading only: neither a click nor the keyboard can change which tables
        // are exported.
        list->setSelectionMode(QAbstractItemView::NoSelection);
        list->setFocusPolicy(Qt::NoFocus);
        const QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
        for (const QString& name : names) list->addItem(new QListWidgetItem(icon, name));
        column->addWidget(list);

        column->addWidget(new QLabel(text(Text::ExportSavePath, isChinese), this));
        auto* row = new QHBoxLayout();
        path_ = new QLineEdit(this);
        path_->setObjectName(QStringLiteral("export_save_path"));
        const QString start = defaultSavePath.trimmed();
        if (!start.isEmpty()) path_->setText(start);
        row->addWidget(path_, 1);
        browse_ = makeButton(text(Text::ExportBrowse, isChinese), ButtonRole::Outlined, this);
        browse_->setObjectName(QStringLiteral("export_browse"));
        row->addWidget(browse_);
        column->addLayout(row);
        invalid_ = new QLabel(text(Text::ExportNeedsPath, isChinese), this);
        invalid_->setObjectName(QStringLiteral("export_save_path_error"));
        colour(invalid_, QPalette::WindowText, kErrorColour);
        invalid_->hide();
        column->addWidget(invalid_);
        // textEdited fires for typing but not for setText(), which is why browseSavePath() hides
        // the message itself.
        connect(path_, &QLineEdit::textEdited, this, [this] { invalid_->hide(); });
        connect(browse_, &QPushButton::clicked, this,
                [this] { startScreenTask(this, [this] { return browseSavePath(); }); });

        column->addWidget(
            heading(text(Text::ExportTypeHeading, isChinese), "export_type_heading", this));
        auto* segments = new QHBoxLayout();
        segments->setSpacing(0);
        group_ = new QButtonGroup(this);
        group_->setExclusive(true);
        for (const char* type : kExportTypes) {
            const QString word = QString::fromLatin1(type);
            QPushButton* segment =
                makeButton(text(typeText(word), isChinese), ButtonRole::Outlined, this);
            segment->setObjectName(QStringLiteral("export_type_") + word);
            segment->setCheckable(true);
            segment->setProperty("exportType", word);
            group_->addButton(segment);
            segments->addWidget(segment, 1);
            // Connected before the default is checked below, because setChecked(true) emits
            // toggled and that is what fills the default segment. In the exclusive group a later
            // choice also unchecks the old segment, whose own signal sets it back to outlined.
            connect(segment, &QPushButton::toggled, segment, [segment](bool on) {
                setRole(segment, on ? ButtonRole::Filled : ButtonRole::Outlined);
            });
            if (word == QLatin1String(kDefaultExportType)) segment->setChecked(true);
        }
        column->addLayout(segments);
        column->addStretch(1);
    }

    QString exportType() const {
        // One segment is checked from the start and an exclusive group does not let the user
        // uncheck it, so the default below is only a fallback for a null button.
        QAbstractButton* chosen = group_->checkedButton();
        return chosen ? chosen->property("exportType").toString()
                      : QString::fromLatin1(kDefaultExportType);
    }
    // The validator: a path that is not blank after trimming.
    bool validate() {
        const bool valid = !path_->text().trimmed().isEmpty();
        invalid_->setVisible(!valid);
        return valid;
    }
    // Trimmed just as validate() tests it, so a path that passed there is not empty here.
    QString savePath() const { return path_->text().trimmed(); }

    QCoro::Task<> browseSavePath() {
        QPointer<ExportDialogBody> self(this);
        QStringList picked;
        try {
            QCoro::Task<QStringList> asking =
                FilePicker::current().pickFolder(this, text(Text::ExportPickerTitle, isChinese_));
            picked = pickedPaths(co_await std::move(asking));
        } catch (...) {
            co_return;  // a failing picker changes nothing and shows nothing
        }
        // The dialog may have closed while the picker was open. An empty answer is a cancel and
        // leaves the typed path as it was.
        if (!self || picked.isEmpty()) co_return;
        path_->setText(picked.first());
        invalid_->hide();
    }

  private:
    bool isChinese_;
    QLineEdit* path_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLabel* invalid_ = nullptr;
    QButtonGroup* group_ = nullptr;
};

}  // namespace

QString exportDefaultSavePath() {
    // This tests whether a value is present, not whether it has content: an empty string held by
    // the scope is returned too, and the store is not read.
    if (std::optional<QString> set = currentDefaultSavePath()) return *set;
    try {
        return SettingsStore::open().defaultSavePath().value_or(QString());
    } catch (const std::exception&) {
        return {};  // an unreadable store: the field starts empty
    }
}

QCoro::Task<> showExportDialog(QWidget* context, QString defaultSavePath, bool isChinese,
                               ExportStart onExport, QStringList tableNames) {
    auto* overlay = new DialogOverlay(context, {false, true});
    QPointer<DialogOverlay> guard(overlay);
    auto* body = new ExportDialogBody(isChinese, defaultSavePath, tableNames);
    QPushButton* cancel = makeButton(text(Text::Cancel, isChinese), ButtonRole::Text);
    cancel->setObjectName(QStringLiteral("export_cancel"));
    QPushButton* ok = makeButton(text(Text::DialogOk, isChinese), ButtonRole::Filled);
    ok->setObjectName(QStringLiteral("export_ok"));
    // Shared by Cancel and the frame's close control; false makes the code after the wait return
    // without exporting.
    auto finish = [guard] {
        if (guard) guard->finish(false);
    };
    // The OK handler writes this through a reference into the coroutine's frame, so it may run
    // only while this coroutine is alive.
    std::optional<std::pair<QString, QString>> chosen;
    QObject::connect(cancel, &QPushButton::clicked, cancel, finish);
    QObject::connect(ok, &QPushButton::clicked, ok, [guard, body, ok, cancel, &chosen] {
        if (!guard || !body->validate()) return;
        // Busy until the dialog has closed: nothing can be pressed twice.
        ok->setEnabled(false);
        cancel->setEnabled(false);
        if (auto* close = guard->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
            close->setEnabled(false);
        }
        // The answers are copied before finish(), because the body may be gone once the dialog has
        // closed.
        chosen.emplace(body->savePath(), body->exportType());
        guard->finish(true);
    });
    DialogFrameLayout layout;
    layout.width = 640;
    layout.height = 560;
    layout.title = text(Text::ExportTitle, isChinese);
    layout.body = body;
    layout.actions = {cancel, ok};
    layout.onClose = finish;
    overlay->setFrame(new DialogFrame(std::move(layout)));
    QCoro::Task<bool> showing = overlay->exec();
    const bool started = co_await std::move(showing);
    // The dialog has closed itself before the export's own dialog opens.
    if (!started || !chosen || !onExport) co_return;
    // If onExport holds a coroutine lambda, its captures live in the function object and not in
    // the task. As a parameter, onExport sits in this coroutine's frame and so outlives the wait
    // below; passing a shorter-lived copy would leave the task reading freed captures.
    QCoro::Task<> exporting = onExport(chosen->first, chosen->second);
    co_await std::move(exporting);
}

// The api is kept by reference and must outlive the body and the export it runs.
ExportProgressBody::ExportProgressBody(RecoveryApi& api, bool isChinese, QString exportType,
                                       QString saveFolder, QStringList uiTableIds)
    : api_(api),
      isChinese_(isChinese),
      exportType_(std::move(exportType)),
      saveFolder_(std::move(saveFolder)),
      uiTableIds_(std::move(uiTableIds)) {
    setObjectName(QStringLiteral("export_progress"));
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
    // There is no frame around the body yet, so this call builds only the content;
    // showExportProgressDialog() calls it again once the frame exists.
    rebuild();
}

QString ExportProgressBody::percentText() const {
    // Rounded to the nearest whole number: 42.6 gives "43%", while the bar keeps the tenth.
    QString line = QString::number(static_cast<qint64>(std::round(percent_))) + u'%';
    if (!phase_.isEmpty()) line += QStringLiteral("  ") + phase_;
    return line;
}

void ExportProgressBody::onProgress(double percent) {
    // NaN is caught first because std::clamp would pass it through, its comparisons all being
    // false. Otherwise -5 becomes 0 and 130 becomes 100.
    percent_ = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
    phase_ = text(Text::ExportPhase, isChinese_);
    // The bar and its label exist only in the running view; rebuild() leaves both pointers null in
    // the final one, so a late report is harmless to them.
    if (bar_) {
        // A range of 0 to 0 puts QProgressBar into its busy state, shown until the first progress
        // above zero. After that the scale is tenths of a percent: 42.6 sets 426 of 1000.
        bar_->setRange(0, percent_ > 0 ? 1000 : 0);
        bar_->setValue(static_cast<int>(std::lround(percent_ * 10)));
    }
    if (percentLabel_) percentLabel_->setText(percentText());
    emit changed();
}

QCoro::Task<> ExportProgressBody::runExport() {
    QPointer<ExportProgressBody> self(this);
    QCoro::Task<QString> resolving = resolveWorkRoot();
    const QString root = co_await std::move(resolving);
    if (!self) co_return;
    QString taskId;
    // The first table alone decides which task's log is used. With no tables, or an id that does
    // not parse, taskId stays empty and only the root's log gets the lines.
    if (!uiTableIds_.isEmpty()) {
        if (const auto parsed = parseUiTableId(uiTableIds_.first())) taskId = parsed->first;
    }
    // The root's log, and the task's when it is open; looked up again for every line.
    auto logTo = [root, taskId](const QString& message, bool failure) {
        QList<TaskLogger*> loggers{&TaskLogger::forFile(root)};
        if (!taskId.isEmpty()) {
            if (TaskLogger* task = TaskLogger::findForTask(root, taskId)) loggers.append(task);
        }
        for (TaskLogger* logger : loggers) {
            if (failure) {
                (void)logger->exportError(message);
            } else {
                (void)logger->info(QStringLiteral("ui.export"), message);
            }
        }
    };
    // The folder and type go into one arg() call, which fills both places in a single pass. With
    // chained calls, a folder name containing "%3" would itself be taken for a placeholder and
    // replaced by the type.
    logTo(QStringLiteral("start tables=%1 path=%2 type=%3")
              .arg(uiTableIds_.size())
              .arg(saveFolder_, exportType_),
          false);
    // The callback holds the guard rather than a bare this, so a report that arrives after the
    // dialog has gone is dropped. The report's text is ignored; the label shows the fixed phase
    // caption instead.
    ExportProgressCallback progress = [self](double percent, const QString&) {
        if (self) self->onProgress(percent);
    };
    std::optional<QString> failure;
    QVariantMap result;
    // Handlers are tried in order, so the two app exceptions supply their own text before the
    // general one falls back on what(). Each only fills in failure, and the code below handles all
    // three alike.
    try {
        QCoro::Task<QVariantMap> exporting =
            api_.exportTables(exportType_, std::move(progress), saveFolder_, uiTableIds_);
        result = co_await std::move(exporting);
    } catch (const RecoveryApiException& error) {
        failure = error.message();
    } catch (const UiError& error) {
        failure = error.textForm();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self) co_return;  // the dialog is gone: no line, no change
    if (!failure) {
        // A missing key gives an invalid QVariant whose toString() is empty, so the choice falls
        // from "directory" to "path" and then to the folder that was asked for.
        QString output = result.value(QStringLiteral("directory")).toString();
        if (output.isEmpty()) output = result.value(QStringLiteral("path")).toString();
        if (output.isEmpty()) output = saveFolder_;
        logTo(QStringLiteral("done path=") + output, false);
        outputPath_ = output;
        success_ = true;
        // Success counts as complete even when the last report was lower, say 97.
        percent_ = 100;
    } else {
        logTo(QStringLiteral("failed: ") + *failure, true);
        errorText_ = *failure;
        success_ = false;
    }
    // This also unlocks closing: the finish handler in showExportProgressDialog() does nothing
    // until it is true, and rebuild() then shows the close controls.
    finished_ = true;
    rebuild();
}

void ExportProgressBody::rebuild() {
    const bool chinese = isChinese_;
    // Only a frame that is the direct parent is found. Without one, the title and close controls
    // are skipped and the content is still built.
    if (auto* frame = qobject_cast<DialogFrame*>(parentWidget())) {
        if (auto* title = frame->findChild<QLabel*>(QStringLiteral("dialog_title"))) {
            title->setText(!finished_ ? text(Text::ExportRunningTitle, chinese)
                           : success_ ? text(Text::ExportDoneTitle, chinese)
                                      : text(Text::ExportFailedTitle, chinese));
        }
        if (auto* close = frame->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
            close->setVisible(finished_);
        }
        if (auto* button = frame->findChild<QPushButton*>(QStringLiteral("export_close"))) {
            button->setVisible(finished_);
        }
    }
    // Deleting the old content also deletes the bar and label inside it, so their pointers are
    // cleared at once. On the first call shown_ is null and the delete does nothing.
    delete shown_;
    bar_ = nullptr;
    percentLabel_ = nullptr;
    shown_ = new QWidget(this);
    shown_->setObjectName(QStringLiteral("export_progress_content"));
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(8, 16, 8, 8);
    column->setSpacing(14);
    // This stretch and the one at the end share the spare height, which centres the content
    // vertically.
    column->addStretch(1);
    if (!finished_) {
        bar_ = new QProgressBar(shown_);
        bar_->setObjectName(QStringLiteral("export_bar"));
        bar_->setTextVisible(false);
        bar_->setFixedHeight(8);
        // Same scale as in onProgress(), so a rebuild during the export shows the progress reached
        // so far.
        bar_->setRange(0, percent_ > 0 ? 1000 : 0);
        bar_->setValue(static_cast<int>(std::lround(percent_ * 10)));
        column->addWidget(bar_);
        percentLabel_ = new QLabel(percentText(), shown_);
        percentLabel_->setObjectName(QStringLiteral("export_percent"));
        percentLabel_->setAlignment(Qt::AlignCenter);
        percentLabel_->setWordWrap(true);
        // Room for two lines of text and a small margin, so a long phase caption cannot push the
        // layout apart.
        percentLabel_->setMaximumHeight(percentLabel_->fontMetrics().lineSpacing() * 2 + 4);
        column->addWidget(percentLabel_);
    } else {
        auto* icon = new QLabel(shown_);
        icon->setObjectName(QStringLiteral("export_icon"));
        icon->setAlignment(Qt::AlignCenter);
        const QStyle::StandardPixmap glyph =
            success_ ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxCritical;
        icon->setPixmap(style()->standardIcon(glyph).pixmap(40, 40));
        column->addWidget(icon);
        auto* message = new QLabel(success_ ? text(Text::ExportDoneMessage, chinese)
                                            : text(Text::ExportFailedTitle, chinese),
                                   shown_);
        message->setObjectName(QStringLiteral("export_message"));
        message->setAlignment(Qt::AlignCenter);
        message->setWordWrap(true);
        column->addWidget(message);
        if (success_ && outputPath_) {
            auto* path = new QLabel(*outputPath_, shown_);
            path->setObjectName(QStringLiteral("export_output_path"));
            path->setAlignment(Qt::AlignCenter);
            path->setWordWrap(true);
            path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            column->addWidget(path);
        }
        if (!success_ && errorText_) {
            auto* error = new QLabel(shown_);
            error->setObjectName(QStringLiteral("export_error"));
            error->setAlignment(Qt::AlignCenter);
            error->setWordWrap(true);
            colour(error, QPalette::WindowText, kErrorColour);
            // The label shows at most 8 lines, wrapped for a width of 440 inside the 520 wide
            // dialog; the tooltip keeps the full text.
            error->setText(atMostLines(*errorText_, error->font(), 440, 8));
            error->setToolTip(*errorText_);
            column->addWidget(error);
        }
    }
    column->addStretch(1);
    content_->addWidget(shown_);
    // Sent from the constructor's call too, when nothing can be connected yet.
    emit changed();
}

QCoro::Task<> showExportProgressDialog(QWidget* context, RecoveryApi& api, QString exportType,
                                       bool isChinese, QString saveFolder, QStringList uiTableIds) {
    // Neither a click beside it nor Escape closes it; once finished, Close and the close
    // button do.
    auto* overlay = new DialogOverlay(context, {false, false});
    QPointer<DialogOverlay> guard(overlay);
    auto* body = new ExportProgressBody(api, isChinese, std::move(exportType),
                                        std::move(saveFolder), std::move(uiTableIds));
    QPointer<ExportProgressBody> bodyGuard(body);
    // The check on finished() backs up the hidden buttons: a close request that gets here during
    // the export is ignored.
    auto finish = [guard, bodyGuard] {
        if (guard && bodyGuard && bodyGuard->finished()) guard->finish(false);
    };
    QPushButton* close = makeButton(text(Text::AboutClose, isChinese), ButtonRole::Filled);
    close->setObjectName(QStringLiteral("export_close"));
    QObject::connect(close, &QPushButton::clicked, close, finish);
    DialogFrameLayout layout;
    layout.width = 520;
    layout.height = 300;
    layout.title = text(Text::ExportRunningTitle, isChinese);
    layout.body = body;
    layout.actions = {close};
    layout.onClose = finish;
    overlay->setFrame(new DialogFrame(std::move(layout)));
    body->rebuild();  // inside its frame now: title and close controls follow the state
    QCoro::Task<bool> showing = overlay->exec();
    // The export runs beside the dialog and is not awaited here; this coroutine waits only for the
    // dialog to close, which finish allows once the export has ended.
    startScreenTask(body, [body] { return body->runExport(); });
    co_await std::move(showing);
}

}  // namespace varnholt::ui
