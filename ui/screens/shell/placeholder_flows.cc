/*
 * Gives the shell a ShellFlows whose coroutines finish at once without touching their arguments,
 * and whose two page makers return a centred caption. The captions follow the language of the
 * current AppScope for as long as the page lives.
 */
#include "ui/screens/shell/placeholder_flows.h"

#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/texts.h"

#include <QLabel>

namespace varnholt::ui {
namespace {

// Without a current scope the caption is Chinese and stays so, because there is no language signal
// to connect to.
QLabel* captionedPage(const char* name, Text caption, QWidget* parent) {
    auto* page = new QLabel(parent);
    page->setObjectName(QString::fromLatin1(name));
    page->setAlignment(Qt::AlignCenter);
    page->setProperty("placeholder", true);
    AppScope* scope = AppScope::current();
    page->setText(text(caption, scope ? scope->isChinese() : true));
    if (scope) {
        // The page is the context object, so Qt drops the connection when the page is destroyed
        // and the captured raw pointer is not used afterwards.
        QObject::connect(scope, &AppScope::languageChanged, page,
                         [page, caption](bool chinese) { page->setText(text(caption, chinese)); });
    }
    return page;
}

class PlaceholderFlows : public ShellFlows {
  public:
    // The co_return is what makes an empty body a coroutine that yields a finished task.
    QCoro::Task<> onNewRecovery(ShellHandlePtr) override { co_return; }
    QCoro::Task<> onNewRecoveryPage(ShellHandlePtr) override { co_return; }
    QCoro::Task<> onEditTask(ShellHandlePtr, QString) override { co_return; }
    QCoro::Task<> showTableStructure(ShellHandlePtr, QString, QString) override { co_return; }
    QCoro::Task<> onNewScan(ShellHandlePtr) override { co_return; }
    QCoro::Task<> onTaskListExport(ShellHandlePtr, QStringList, QStringList) override { co_return; }
    QCoro::Task<> openHistory(ShellHandlePtr, QStringList, std::function<void()>) override {
        co_return;
    }
    QWidget* makePreviewPage(ShellHandlePtr, const QString& tableId, QWidget* parent) override {
        QLabel* page = captionedPage("page_preview", Text::PagePreview, parent);
        page->setProperty("tableId", tableId);
        return page;
    }
    QWidget* makeSettingsPage(ShellHandlePtr, QWidget* parent) override {
        return captionedPage("page_settings", Text::PageSettings, parent);
    }
};

}  // namespace

std::unique_ptr<ShellFlows> makePlaceholderFlows() { return std::make_unique<PlaceholderFlows>(); }

}  // namespace varnholt::ui
