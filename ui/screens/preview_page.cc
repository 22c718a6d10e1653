/*
 * Builds an empty label tagged with an object name and with the table id as a dynamic property.
 */
#include "ui/screens/preview_page.h"

#include <QLabel>

namespace varnholt::ui {

QWidget* makePreviewPage(ShellHandlePtr, const QString& tableId, QWidget* parent) {
    auto* page = new QLabel(parent);
    page->setObjectName(QStringLiteral("page_preview"));
    page->setProperty("tableId", tableId);
    return page;
}

}  // namespace varnholt::ui
