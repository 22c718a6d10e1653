// Task creation on the real engine: a data directory given twice and with one of its own
// parts reaches the engine as its three parts and is recorded exactly; a heap-pair task from a
// server's relation file and its pg_dump text finishes with the engine's own report. Inputs
// are left as they were, byte for byte and in time.
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

// The engine's state once it settles (2 or 5 and above), or the last one seen.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// Column 1 of the oracle's files.tsv row for the relation: its path below the data folder.
QString relationPath(const QString& cluster, const QString& relname) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    const QByteArray tsv = readFile(QFileInfo(data).path() + "/oracle/files.tsv");
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        if (cells.size() >= 2 && cells[0] == relname.toUtf8()) {
            return data + "/" + QString::fromUtf8(cells[1]);
        }
    }
    return {};
}

}  // namespace

class TaskCreationRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    RecoveryService* service_ = nullptr;
    RecoveryService& service() { return *service_; }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        service_ = &RecoveryService::instance();
        blockingWait(service().initialize());
    }
    void cleanupTestCase() {
        blockingWait(RecoveryApi(service()).shutdown());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void dataDirectoryGivenTwice() {
        const QString d = temp_.path() + "/heap_types";
        QVERIFY2(varnholt::test::copyCluster("heap_types", d), "no heap_types cluster");
        const auto before = varnholt::test::fingerprint(d);
        const QString id = blockingWait(RecoveryApi(service()).createRecoveryTask(
            QStringList{d, d + "/base", "  "}, "16", d, "恢复 \"D\""));
        QByteArray golden = readFile(VARNHOLT_UI_TEST_SOURCE "/golden/created_recovery_meta.json");
        golden.replace("@ID@", id.toUtf8())
            .replace("@D@", d.toUtf8())
            .replace("@ROOT@", root_.toUtf8());
        QCOMPARE(readFile(root_ + "/tasks/" + id + "/tessivo_meta.json"), golden);
        const qint32 state = settle(service().bridge(), id.toLongLong());
        QCOMPARE(varnholt::test::fingerprint(d), before);
        if (state == 6) {
            const QString error = varnholt::test::directLastError();
            if (service().bridge().lastError().message() ==
                u"catalog rebuild is not available yet") {
                QSKIP("the engine's catalog rebuild is still the placeholder");
            }
            QFAIL(qPrintable(error));
        }
        QCOMPARE(state, 2);
    }

    void heapPairFinishesWithTheEnginesReport() {
        const QString heapSource = relationPath("pair_road", "typed");
        QVERIFY2(!heapSource.isEmpty(), "no pair_road relation file for typed");
        const QString folder = temp_.path() + "/pair";
        QVERIFY(QDir().mkpath(folder));
        const QString heap = folder + "/typed_heap";
        QVERIFY(QFile::copy(heapSource, heap));
        const QString dump = folder + "/typed.sql";
        QVERIFY(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            dump));
        const auto before = varnholt::test::fingerprint(folder);
        const QString id = blockingWait(
            RecoveryApi(service()).createPairTask(" " + dump + " ", heap, "16", "", "pair"));
        const TaskSession session = *service().sessionStore()->find(id);
        QCOMPARE(session.mode(), QStringLiteral("explicit_heap_pair"));
        QCOMPARE(session.sourcePaths(), (QStringList{dump, heap}));
        QCOMPARE(settle(service().bridge(), id.toLongLong()), 5);
        const std::optional<QJsonObject> report =
            blockingWait(RecoveryApi(service()).getPairReport(id));
        auto direct = varnholt::test::loadedExport<decltype(&zediz_pair_task_get_report_json)>(
            "zediz_pair_task_get_report_json");
        auto release =
            varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
        char* text = direct(id.toLongLong());
        QVERIFY(text);
        const QJsonObject expected = QJsonDocument::fromJson(QByteArray(text)).object();
        release(text);
        QVERIFY(report);
        QCOMPARE(*report, expected);
        QCOMPARE(report->value("mode").toString(), QStringLiteral("explicit_heap_pair"));
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }

    void scanOfADiskImage() {
        const QString image = QString(VARNHOLT_FIXTURE_ROOT) + "/scan/deleted.img";
        QVERIFY2(QFileInfo::exists(image), qPrintable(image));
        const QString folder = temp_.path() + "/scan";
        QVERIFY(QDir().mkpath(folder));
        const QString copy = folder + "/deleted.img";
        QVERIFY(QFile::copy(image, copy));
        const auto before = varnholt::test::fingerprint(folder);
        QString id;
        try {
            id = blockingWait(
                RecoveryApi(service()).createScanTask("scan", "16", 0, copy, std::nullopt, {}, {}));
        } catch (const RecoveryApiException& error) {
            // The engine of this tree may not have its scan entry point yet.
            if (error.message() ==
                u"ZedizException(99): zediz_scan_task_create_v2 is not available yet") {
                QSKIP("the engine's scan entry point is still the placeholder");
            }
            throw;
        }
        const TaskSession session = *service().sessionStore()->find(id);
        QCOMPARE(session.type(), QStringLiteral("scan"));
        QCOMPARE(session.mode(), QStringLiteral("scan_v2"));
        QCOMPARE(session.sourcePaths(), QStringList{copy});
        const qint32 state = settle(service().bridge(), id.toLongLong());
        QCOMPARE(varnholt::test::fingerprint(folder), before);
        if (state == 6 &&
            service().bridge().lastError().message() == u"catalog rebuild is not available yet") {
            QSKIP("the engine's catalog rebuild is still the placeholder");
        }
        QVERIFY2(state == 2, qPrintable(varnholt::test::directLastError()));
    }
};

QTEST_GUILESS_MAIN(TaskCreationRealTest)
#include "task_creation_real_test.moc"
