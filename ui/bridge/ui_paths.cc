/*
 * Cleans and joins paths purely as text, so a result says nothing about what exists.
 */
#include "ui/bridge/ui_paths.h"

#include <QStringList>

namespace varnholt::ui {

QString normalisePath(const QString& path) {
    const bool absolute = path.startsWith(u'/');
    QStringList kept;
    for (const QString& segment : path.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u".") continue;
        if (segment == u"..") {
            // For "a/../../b" the first ".." removes "a"; the second finds nothing and is kept,
            // giving "../b".
            if (!kept.isEmpty() && kept.last() != u"..") {
                kept.removeLast();
                continue;
            }
        }
        kept.append(segment);
    }
    const QString joined = kept.join(u'/');
    if (absolute) return QStringLiteral("/") + joined;
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

QString joinPath(const QString& left, const QString& right) {
    // An empty left returns right unchanged, not made absolute.
    if (left.isEmpty() || left.endsWith(u'/')) return left + right;
    return left + u'/' + right;
}

}  // namespace varnholt::ui
