// Shared pieces of the screen tests: screenshots under the build tree and finding the open
// dialog of a window.
#pragma once

#include <QDir>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QWidget>

namespace varnholt::test {

inline void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(VARNHOLT_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QVERIFY2(widget->grab().save(folder + u'/' + name + QStringLiteral(".png")), qPrintable(name));
}

inline QList<QWidget*> openOverlays(QWidget* root) {
    QList<QWidget*> shown;
    for (QWidget* overlay : root->findChildren<QWidget*>(QStringLiteral("dialog_overlay"))) {
        if (overlay->isVisible()) shown.append(overlay);
    }
    return shown;
}

}  // namespace varnholt::test
