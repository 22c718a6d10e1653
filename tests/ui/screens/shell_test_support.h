// Flows for the main shell's tests that record their calls with their exact arguments.
#pragma once

#include "ui/screens/shell/main_shell.h"
#include "ui/screens/shell/shell_flows.h"

#include <QLabel>
#include <QObject>

#include <functional>
#include <vector>

namespace varnholt::test {

using namespace varnholt::ui;

// One recorded call: the method's name and its arguments flattened to strings. The shell handle is
// left out.
struct FlowCall {
    QString name;
    QStringList args;
};

// Flows that record their calls and exact arguments.
class RecordingFlows : public ShellFlows {
  public:
    // The list belongs to the caller. It must be non-null and outlive this object, since record()
    // dereferences it unchecked.
    explicit RecordingFlows(std::vector<FlowCall>* calls) : calls_(calls) {}
    // Empty until openHistory runs; invoking it before then throws std::bad_function_call.
    std::function<void()> afterOpen;
    QCoro::Task<> onNewRecovery(ShellHandlePtr) override {
        // QCoro tasks start eagerly and nothing here awaits, so the entry is in the list before
        // the call returns.
        record("onNewRecovery", {});
        co_return;
    }
    QCoro::Task<> onNewRecoveryPage(ShellHandlePtr) override {
        record("onNewRecoveryPage", {});
        co_return;
    }
    QCoro::Task<> onEditTask(ShellHandlePtr, QString id) override {
        record("onEditTask", {id});
        co_return;
    }
    QCoro::Task<> showTableStructure(ShellHandlePtr, QString id, QString name) override {
        record("showTableStructure", {id, name});
        co_return;
    }
    QCoro::Task<> onNewScan(ShellHandlePtr) override {
        record("onNewScan", {});
        co_return;
    }
    QCoro::Task<> onTaskListExport(ShellHandlePtr, QStringList ids, QStringList names) override {
        // The "|" marks where ids end and names begin: ids {a, b} with names {x, y} record as a,
        // b, |, x, y. Two empty lists still record "|".
        record("onTaskListExport", ids + QStringList{"|"} + names);
        co_return;
    }
    QCoro::Task<> openHistory(ShellHandlePtr, QStringList paths,
                              std::function<void()> after) override {
        record("openHistory", paths);
        // The callback is kept, not run, so a test decides when it fires. A second call replaces
        // it.
        afterOpen = std::move(after);
        co_return;
    }
    QWidget* makePreviewPage(ShellHandlePtr, const QString& id, QWidget* parent) override {
        record("makePreviewPage", {id});
        // The parent, if given, owns the label. Id "7" shows as "preview 7".
        auto* page = new QLabel(QStringLiteral("preview ") + id, parent);
        page->setObjectName(QStringLiteral("page_preview"));
        return page;
    }
    // Adds no entry to the call list; the object name identifies the page.
    QWidget* makeSettingsPage(ShellHandlePtr, QWidget* parent) override {
        auto* page = new QLabel(QStringLiteral("settings"), parent);
        page->setObjectName(QStringLiteral("page_settings"));
        return page;
    }

  private:
    void record(const char* name, QStringList args) {
        calls_->push_back({QString::fromLatin1(name), std::move(args)});
    }
    std::vector<FlowCall>* calls_;
};

}  // namespace varnholt::test
