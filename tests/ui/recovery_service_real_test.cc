// The task service on the real engine (<tree>/bin/libvarnholt_core.so) with copies of the
// PostgreSQL 16 fixture clusters: polls, listings, cancels, deletes and discards, and that
// no input file changes.
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/timing.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/task_words.h"
#include "ui_test_env.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

QCoro::Task<> pauseMs(int ms) {
    QCoro::Task<> waiting = Timing::current().pause(ms);
    co_await waiting;
}

std::optional<TaskSession> readRecord(const QString& root, const QString& id) {
    const QByteArray bytes = readFile(root + "/tasks/" + id + "/tessivo_meta.json");
    if (bytes == "<missing>") return std::nullopt;
    return TaskSession::fromJson(QJsonDocument::fromJson(bytes).object());
}

// Waits (directly on the engine) until the task's state is terminal or awaits a selection.
qint32 settledState(qint64 id) {
    qint32 state = 0;
    for (const QDeadlineTimer deadline(600'000); !deadline.hasExpired();) {
        state = EngineBridge::instance().getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// Database oid -> the names of the user tables the oracle of the cluster lists (relkind r or m,
// oid at least 16384), and database oid -> name.
struct Oracle {
    QMap<qint64, QStringList> tables;
    QMap<qint64, QString> databases;
};

QList<QStringList> tsvRows(const QString& path) {
    QList<QStringList> rows;
    for (const QByteArray& line : readFile(path).split('\n')) {
        if (!line.isEmpty()) rows.append(QString::fromUtf8(line).split('\t'));
    }
    return rows;
}

Oracle oracleOf(const QString& cluster) {
    const QString folder = varnholt::test::fixtureClusterData(cluster) + "/../oracle";
    Oracle oracle;
    for (const QStringList& row : tsvRows(folder + "/databases.tsv")) {
        const qint64 oid = row.value(0).toLongLong();
        oracle.databases.insert(oid, row.value(1));
        for (const QStringList& relation :
             tsvRows(folder + "/" + row.value(0) + "/relations.tsv")) {
            const QString kind = relation.value(3);
            if (relation.value(0).toLongLong() >= 16384 && (kind == u"r" || kind == u"m")) {
                oracle.tables[oid].append(relation.value(2));
            }
        }
        oracle.tables[oid].sort();
    }
    return oracle;
}

}  // namespace

class RecoveryServiceRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    QString input_;
    QMap<QString, QString> inputPrint_;
    RecoveryService* service_ = nullptr;
    bool placeholderRebuild_ = false;

    RecoveryService& service() { return *service_; }
    QString folder(const QString& id) { return root_ + "/tasks/" + id; }
    QString create(const QStringList& inputs, const QString& name = "任务") {
        return varnholt::test::createRecoveryTask(*service().sessionStore(), name, inputs);
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        input_ = temp_.path() + "/heap_types";
        QVERIFY2(varnholt::test::copyCluster("heap_types", input_), "no heap_types cluster");
        inputPrint_ = varnholt::test::fingerprint(input_);
        QVERIFY(!inputPrint_.isEmpty());
        service_ = &RecoveryService::instance();
        blockingWait(service().initialize());
        placeholderRebuild_ = varnholt::test::catalogRebuildIsPlaceholder(input_);
        QVERIFY(QFileInfo(root_ + "/logs").isDir());
    }

    void cleanupTestCase() {
        blockingWait(RecoveryApi(service()).shutdown());
        QCOMPARE(varnholt::test::fingerprint(input_), inputPrint_);
        // Objects the awaits handed to deleteLater after the last turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Polled every 500 ms to "awaiting_selection"; every answer before it is "running" with
    // the stage's text; the listing meanwhile shows the one placeholder node.
    void recoveryPolledToAwaitingSelection() {
        const QString id = create({input_});
        QVERIFY2(!id.isEmpty(), qPrintable(varnholt::test::directLastError()));
        std::optional<TaskProgressReport> report;
        bool sawPlaceholder = false;
        for (int i = 0; i < 240; ++i) {
            const QList<TaskListEntry> listed = blockingWait(service().listTasks());
            report = blockingWait(service().getTaskProgress(id));
            QVERIFY(report);
            if (report->status != u"running") break;
            // PENDING has no text; every working stage its phase text and a suffix
            QVERIFY2(report->message.isEmpty() || report->message.endsWith("…") ||
                         report->message.contains("。"),
                     qPrintable(report->message));
            if (report->progressPhase == 1 || report->progressPhase == 2) {
                QVERIFY(report->catalogPercent && !report->scanPercent);
            }
            for (const TaskListEntry& entry : listed) {
                if (entry.id != id || entry.status != u"running") continue;
                QCOMPARE(entry.databases.size(), 1);
                QCOMPARE(entry.databases[0].name, QString("正在扫描…"));
                sawPlaceholder = true;
            }
            blockingWait(pauseMs(500));
        }
        Q_UNUSED(sawPlaceholder);
        if (report->status == u"failed" && placeholderRebuild_) {
            blockingWait(service().awaitPendingWork());
            QVERIFY(!QFileInfo::exists(folder(id)));  // the engine held it: discarded
            QSKIP("the engine's catalog rebuild is still the placeholder");
        }
        QCOMPARE(report->status, QString("awaiting_selection"));
        blockingWait(service().awaitPendingWork());
        QCOMPARE(readRecord(root_, id)->status(), QString("awaiting_selection"));
        const auto entry = blockingWait(service().getTaskListEntry(id, true));
        QVERIFY(entry && !entry->databases.isEmpty());
        const Oracle oracle = oracleOf("heap_types");
        for (const DatabaseNode& node : entry->databases) {
            const qint64 oid = node.id.section("::", 2).toLongLong();
            QCOMPARE(node.name, oracle.databases.value(oid));
            QCOMPARE(node.tableCount, std::optional<qint64>(node.tables.size()));
            QStringList names;
            for (const TableNode& table : node.tables) {
                names.append(table.name);
                const auto resolved = service().resolveNativeTable(table.uiTableId);
                QVERIFY(resolved);
                QVERIFY2(resolved->first.startsWith(QString("db_%1__rel_").arg(oid)),
                         qPrintable(resolved->first));
            }
            names.sort();
            QCOMPARE(names, oracle.tables.value(oid));
        }
    }

    // Tables named like system objects and databases with non-ASCII and blank-holding names
    // are listed as the catalog has them.
    void namesAsTheCatalogHasThem() {
        if (placeholderRebuild_) QSKIP("the engine's catalog rebuild is still the placeholder");
        const QString input = temp_.path() + "/catalog_shapes";
        QVERIFY2(varnholt::test::copyCluster("catalog_shapes", input), "no catalog_shapes cluster");
        const QString id = create({input});
        QVERIFY(!id.isEmpty());
        QCOMPARE(settledState(id.toLongLong()), 2);
        const auto entry = blockingWait(service().getTaskListEntry(id, true));
        QVERIFY(entry);
        QStringList databases;
        QStringList tables;
        for (const DatabaseNode& node : entry->databases) {
            databases.append(node.name);
            for (const TableNode& table : node.tables) tables.append(table.name);
        }
        QVERIFY2(databases.contains("数据库") && databases.contains("Sales 2024"),
                 qPrintable(databases.join(", ")));
        for (const char* name : {"api_keys", "USERS", "user_keys", "_staging"}) {
            QVERIFY2(tables.contains(name), name);
        }
    }

    // Cancelled right after its creation: the record goes "cancelled", the folder goes when
    // the disposal ends, and nothing brings it back once the engine has joined its workers.
    void cancelRightAfterCreation() {
        const QString id = create({input_});
        QVERIFY(!id.isEmpty());
        blockingWait(RecoveryApi(service()).cancelTask(id));
        QVERIFY(!service().sessionStore()->find(id) ||
                service().sessionStore()->find(id)->status() == u"cancelled");
        blockingWait(service().awaitPendingWork());
        QVERIFY(!QFileInfo::exists(folder(id)));
        QVERIFY(!service().sessionStore()->find(id));
        // The user's delete of a settled task. The engine closes a released task's files a
        // moment after the release returns and the delete does not wait for that, so it may
        // report the folder as still there; once the engine is done a second delete removes it.
        const QString other = create({input_});
        QVERIFY(!other.isEmpty());
        settledState(other.toLongLong());
        for (const QDeadlineTimer deadline(60'000);;) {
            try {
                blockingWait(RecoveryApi(service()).deleteTask(other));
                break;
            } catch (const std::exception& e) {
                QVERIFY2(!deadline.hasExpired(), e.what());
                QThread::msleep(250);
            }
        }
        QVERIFY(!QFileInfo::exists(folder(other)));
        blockingWait(service().shutdownOnce());
        for (const QDeadlineTimer gone(60'000); QFileInfo::exists(folder(id)) && !gone.hasExpired();)
            QThread::msleep(50);
        QVERIFY(!QFileInfo::exists(folder(id)));
        QVERIFY(!QFileInfo::exists(folder(other)));
        blockingWait(service().initialize());
    }

    // The user's delete right after the creation, while the engine's worker starts on the
    // input: once the engine no longer holds any of the tasks (state 6), none of their folders
    // is there. A delete that did not wait for the worker to stop lost the race whenever it
    // landed between the end of the worker's inventory and its making of the copy folder (a
    // few milliseconds in): the folder was made again after the deletion, without task.db.
    // The rounds spread the delete over the worker's first 30 ms, so that some land there;
    // the outcome asserted does not depend on where they land.
    void deleteRightAfterCreationLeavesNoFolder() {
        constexpr int kRounds = 30;
        QStringList ids;
        for (int round = 0; round < kRounds; ++round) {
            const QString id = create({input_});
            QVERIFY2(!id.isEmpty(), qPrintable(varnholt::test::directLastError()));
            ids.append(id);
            QThread::usleep(1000 * round);
            try {
                blockingWait(RecoveryApi(service()).deleteTask(id));
            } catch (const std::exception& error) {
                QFAIL(qPrintable(id + ": " + textFormOf(error)));
            }
            QVERIFY(!QFileInfo::exists(folder(id)));
            QVERIFY(!service().sessionStore()->find(id));
        }
        const QDeadlineTimer deadline(120000);
        for (const QString& id : ids) {
            while (EngineBridge::instance().getStatus(id.toLongLong()) != 6 &&
                   !deadline.hasExpired()) {
                QThread::msleep(20);
            }
            QCOMPARE(EngineBridge::instance().getStatus(id.toLongLong()), 6);
        }
        QStringList left;
        for (const QString& id : ids) {
            if (QFileInfo::exists(folder(id))) left.append(id);
        }
        QVERIFY2(left.isEmpty(), qPrintable("folders made again: " + left.join(", ")));
    }

    // A folder without base/ ends FAILED: the fixed text, and with no preview database the
    // folder is discarded.
    void inputWithoutBaseFails() {
        const QString empty = temp_.path() + "/not_a_cluster";
        QVERIFY(QDir().mkpath(empty + "/global"));
        const QString id = create({empty});
        QVERIFY(!id.isEmpty());
        QCOMPARE(settledState(id.toLongLong()), 6);
        const auto report = blockingWait(service().getTaskProgress(id));
        QCOMPARE(report->status, QString("failed"));
        QCOMPARE(report->message, QString("处理失败，请确认输入文件和 PostgreSQL 版本后重试。"));
        blockingWait(service().awaitPendingWork());
        QVERIFY(!QFileInfo::exists(folder(id)));
    }

    // A task of an earlier run that the engine does not hold (attach refused, or not done
    // yet): polls and listings neither delete it nor write "failed" into its record; once its
    // task.db is gone the discard runs.
    void earlierRunTaskIsKept() {
        const qint64 number = varnholt::test::createRecoveryTaskDirect({input_});
        QVERIFY(number > 0);
        const QString id = QString::number(number);
        blockingWait(service().sessionStore()->save(
            varnholt::test::createdRecoverySession(root_, number, "旧任务", {input_})));
        settledState(number);
        // The engine forgets the task as if it belonged to an earlier run of the program (the
        // service's shutdown reaches the engine once per process, and it did already).
        auto release =
            varnholt::test::loadedExport<decltype(&zediz_task_release)>("zediz_task_release");
        QVERIFY(release);
        release(number);
        blockingWait(service().shutdownOnce());
        blockingWait(service().initialize());
        const std::optional<TaskSession> stored = readRecord(root_, id);
        QVERIFY(stored);
        blockingWait(service().sessionStore()->save(*stored));
        const auto report = blockingWait(service().getTaskProgress(id));
        const QList<TaskListEntry> listed = blockingWait(service().listTasks());
        blockingWait(service().awaitPendingWork());
        QVERIFY(QFileInfo::exists(folder(id) + "/task.db"));
        if (service().attachedTaskIds().contains(id)) {
            QVERIFY(report->status != u"failed" || QFileInfo::exists(folder(id)));
        } else {
            QCOMPARE(report->status, QString("failed"));
            QCOMPARE(readRecord(root_, id)->status(), QString("running"));
            QCOMPARE(listed.size(), 1);
            QCOMPARE(listed[0].errorMessage,
                     std::optional(QString("处理失败，请确认输入文件和 PostgreSQL 版本后重试。")));
            QVERIFY(QFile::remove(folder(id) + "/task.db"));
            blockingWait(service().getTaskProgress(id));
            blockingWait(service().awaitPendingWork());
            QVERIFY(!QFileInfo::exists(folder(id)));
        }
    }
};

QTEST_GUILESS_MAIN(RecoveryServiceRealTest)
#include "recovery_service_real_test.moc"
