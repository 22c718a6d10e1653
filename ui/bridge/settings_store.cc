/*
 * Keeps the default save folder in an INI file and reports a write that fails. open() builds one
 * shared store on first use; both setters change the value in its QSettings and then go through
 * syncOrThrow(). persistDefaultSavePath() picks between storing and removing.
 */
#include "ui/bridge/settings_store.h"

#include "ui/bridge/errors.h"

#include <QSettings>

namespace varnholt::ui {
namespace {

constexpr char kDefaultSavePathKey[] = "default_save_path";

std::unique_ptr<SettingsStore>& theStore() {
    static std::unique_ptr<SettingsStore> store;
    return store;
}

}  // namespace

SettingsStore::SettingsStore(std::unique_ptr<QSettings> settings)
    : settings_(std::move(settings)) {}

SettingsStore::~SettingsStore() = default;

SettingsStore& SettingsStore::open() {
    auto& store = theStore();
    if (!store) {
        auto settings =
            std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                        QStringLiteral("Varnholt"), QStringLiteral("Varnholt"));
        // Checked before the store is kept: theStore() stays empty when this throws, which is what
        // lets the next open() try again.
        if (settings->status() != QSettings::NoError) {
            throw FileSystemError(QStringLiteral("Cannot open the settings"), settings->fileName());
        }
        store.reset(new SettingsStore(std::move(settings)));
    }
    return *store;
}

void SettingsStore::resetForTests() { theStore().reset(); }

QString SettingsStore::fileName() const { return settings_->fileName(); }

std::optional<QString> SettingsStore::defaultSavePath() const {
    const QVariant value = settings_->value(QString::fromLatin1(kDefaultSavePathKey));
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

void SettingsStore::syncOrThrow() {
    // setValue() and remove() change QSettings' own copy first, so status() can answer for this
    // write only after sync() has tried it.
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        throw FileSystemError(QStringLiteral("Cannot write the settings"), settings_->fileName());
    }
}

// The body runs at the call, as a QCoro task starts at once, but a FileSystemError reaches the
// caller only through co_await.
QCoro::Task<> SettingsStore::setDefaultSavePath(QString path) {
    settings_->setValue(QString::fromLatin1(kDefaultSavePathKey), path);
    syncOrThrow();
    co_return;
}

QCoro::Task<> SettingsStore::clearDefaultSavePath() {
    settings_->remove(QString::fromLatin1(kDefaultSavePathKey));
    syncOrThrow();
    co_return;
}

QCoro::Task<> persistDefaultSavePath(std::optional<QString> value) {
    SettingsStore& store = SettingsStore::open();
    const QString trimmed = value ? value->trimmed() : QString();
    QCoro::Task<> writing =
        trimmed.isEmpty() ? store.clearDefaultSavePath() : store.setDefaultSavePath(trimmed);
    co_await writing;
}

}  // namespace varnholt::ui
