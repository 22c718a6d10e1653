/*
 * Builds an empty label, owned by the given parent, as the settings page.
 */
#include "ui/screens/settings_page.h"

#include <QLabel>

namespace varnholt::ui {

QWidget* makeSettingsPage(ShellHandlePtr, QWidget* parent) {
    auto* page = new QLabel(parent);
    page->setObjectName(QStringLiteral("page_settings"));
    return page;
}

}  // namespace varnholt::ui
