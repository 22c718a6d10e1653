// "System" theme mode: the desktop portal's color-scheme, read at start and followed live,
// against a portal object this test serves on a private session bus.
#include "ui/screens/kit/theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace varnholt::ui;

namespace {

// The object is registered under the path and the service name, and the signal is sent with the
// path and the interface.
constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";

// The class info sets the interface name under which Qt exports the slots; without it Qt would
// derive a name from the class.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    explicit FakePortal(QDBusConnection bus) : bus_(bus) {}
    uint scheme = 1;
    int reads = 0;

    void change(uint value) {
        scheme = value;
        // The new value is stored before the signal goes out, so a Read that follows the signal
        // agrees with it. The signal carries the number in one variant, Read in two.
        QDBusMessage signal =
            QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                       QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        bus_.send(signal);
    }

  public slots:
    // Answers a variant holding a variant, as the portal does.
    QDBusVariant Read(const QString& space, const QString& key) {
        // Questions for other keys count too, so a total of 1 proves that a single Read was made.
        ++reads;
        if (space != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }

  private:
    QDBusConnection bus_;
};

}  // namespace

class SystemAppearanceTest : public QObject {
    Q_OBJECT

  private slots:
    void followsThePortalLive() {
        // The connection gets a name of its own so that noPortalIsLight can reach it again later.
        auto portalBus = QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("portal"));
        QVERIFY(portalBus.isConnected());
        FakePortal portal(portalBus);
        // The object comes before the service name, so whoever sees the name can already call
        // Read.
        QVERIFY(portalBus.registerObject(QString::fromLatin1(kPath), &portal,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(QString::fromLatin1(kService)));

        std::unique_ptr<SystemAppearance> appearance = makePortalAppearance();
        int changes = 0;
        connect(appearance.get(), &SystemAppearance::changed, this, [&changes] { ++changes; });
        QTRY_VERIFY(appearance->prefersDark());
        QCOMPARE(portal.reads, 1);
        portal.change(0);
        QTRY_VERIFY(!appearance->prefersDark());
        portal.change(1);
        QTRY_VERIFY(appearance->prefersDark());
        // The three changes are light to dark from the first read, dark to light from 0, and light
        // to dark from 1.
        QCOMPARE(changes, 3);
        // Another setting of the namespace changes nothing.
        portal.change(1);
        // A signal that must not come cannot be polled for, so the test waits a while and counts
        // again. The repeated 1 leaves the state dark.
        QTest::qWait(50);
        QCOMPARE(changes, 3);
    }

    void noPortalIsLight() {
        // Qt returns the existing connection for a name already in use, so this is the one that
        // owns the service and can give it up.
        auto other = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                   QStringLiteral("portal"));
        other.unregisterService(QString::fromLatin1(kService));
        std::unique_ptr<SystemAppearance> appearance = makePortalAppearance();
        QTest::qWait(100);
        QVERIFY(!appearance->prefersDark());
    }
};

int main(int argc, char** argv) {
    // A private session bus for this run only.
    QProcess daemon;
    // With --nofork the daemon stays the child process that terminate() reaches, and
    // --print-address writes the line read below.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address")});
    if (!daemon.waitForStarted(10000) || !daemon.waitForReadyRead(10000)) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    const QByteArray address = daemon.readLine().trimmed();
    // The address must be in the environment before the application and the tests connect to a
    // session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    int code = 0;
    {
        // The inner block destroys the test and the application before the daemon is stopped.
        QApplication application(argc, argv);
        SystemAppearanceTest test;
        code = QTest::qExec(&test, argc, argv);
    }
    daemon.terminate();
    daemon.waitForFinished(5000);
    return code;
}

#include "system_appearance_test.moc"
