// The structure text of every table of a real PostgreSQL 16 cluster's recovery task equals
// the "ddl" of the engine's own tables document, byte for byte; the input is left unchanged.
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace varnholt::ui;

class TableStructuresRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // Points at the shared instance and is not owned here; cleanupTestCase() shuts it down through
    // the API.
    RecoveryService* service_ = nullptr;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // Must come before the first use of RecoveryService::instance() and initialize(), so that
        // the service starts with the temporary work root.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        service_ = &RecoveryService::instance();
        blockingWait(service_->initialize());
    }
    void cleanupTestCase() { blockingWait(RecoveryApi(*service_).shutdown()); }

    void everyTableHasTheEnginesText() {
        const QString input = temp_.path() + "/main_road";
        QVERIFY2(varnholt::test::copyCluster("main_road", input), "no main_road cluster");
        const auto before = varnholt::test::fingerprint(input);
        RecoveryApi api(*service_);
        const QString id = blockingWait(api.createRecoveryTask(QStringList{input}, "16", "", "s"));
        qint32 state = 0;
        // At most 2400 rounds of 50 ms, about two minutes. The loop ends at 2, waiting for a
        // selection, or at 5 and above; after a time-out the comparison with 2 fails.
        for (int i = 0; i < 2400; ++i) {
            state = service_->bridge().getStatus(id.toLongLong());
            if (state == 2 || state >= 5) break;
            QThread::msleep(50);
        }
        // Compared before the skip below, so the input is checked even when the rebuild is a
        // placeholder.
        QCOMPARE(varnholt::test::fingerprint(input), before);
        if (state == 6 &&
            service_->bridge().lastError().message() == u"catalog rebuild is not available yet") {
            QSKIP("the engine's catalog rebuild is still the placeholder");
        }
        QCOMPARE(state, 2);
        const std::optional<QString> text = service_->bridge().getTablesJson(id.toLongLong());
        QVERIFY(text);
        // Maps the engine's table id to its structure text. If an id appears twice in the
        // document, the first text counts.
        QHash<QString, QString> ddlOf;
        const QJsonObject document = QJsonDocument::fromJson(text->toUtf8()).object();
        for (const QJsonValue& database : document.value("databases").toArray()) {
            for (const QJsonValue& schema : database.toObject().value("schemas").toArray()) {
                for (const QJsonValue& table : schema.toObject().value("tables").toArray()) {
                    const QJsonObject t = table.toObject();
                    if (!ddlOf.contains(t.value("table_id").toString())) {
                        ddlOf.insert(t.value("table_id").toString(), t.value("ddl").toString());
                    }
                }
            }
        }
        const std::optional<TaskListEntry> entry = blockingWait(api.getTask(id, true));
        QVERIFY(entry);
        int checked = 0;
        for (const DatabaseNode& database : entry->databases) {
            for (const TableNode& table : database.tables) {
                // The tree carries the service's own table ids. This gives the engine's id in
                // first, the key into ddlOf.
                const auto engineId = service_->resolveNativeTable(table.uiTableId);
                QVERIFY(engineId);
                const std::optional<QString> ddl =
                    blockingWait(api.getTableStructures(table.uiTableId));
                QVERIFY2(ddl && !ddl->isEmpty(), qPrintable(table.name));
                // An id missing from the map would give an empty text. Since ddl was just shown to
                // be non-empty, such an id fails here too.
                QCOMPARE(*ddl, ddlOf.value(engineId->first));
                ++checked;
            }
        }
        // Without this an empty tree would pass, as the loops would compare nothing.
        QVERIFY(checked > 0);
    }
};

QTEST_MAIN(TableStructuresRealTest)
#include "table_structures_real_test.moc"
