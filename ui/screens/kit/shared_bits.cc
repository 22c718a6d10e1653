/*
 * Repairs damaged table names for display, holds one process-wide flag, and implements a tick box
 * that asks instead of acting. A click makes nextCheckState emit a request and leaves the state
 * alone; the owner answers with new counts, from which showCounts works out the state to show.
 */
#include "ui/screens/kit/shared_bits.h"

#include <QHash>

namespace varnholt::ui {

namespace {

// Names that a damaged source is known to spell with blanks or misread letters.
const QHash<QString, QString>& corrections() {
    // Keys must look as a name does after cleaning: single blanks, none at the ends. Case counts.
    static const QHash<QString, QString> table = {
        {QStringLiteral("ison demo"), QStringLiteral("json_demo")},
        {QStringLiteral("ison single column"), QStringLiteral("json_single_column")},
        {QStringLiteral("ison sinale column"), QStringLiteral("json_single_column")},
        {QStringLiteral("account trans"), QStringLiteral("account_trans")},
        {QStringLiteral("channel order"), QStringLiteral("channel_order")},
        {QStringLiteral("act dvr999"), QStringLiteral("act_dyr999")},
        {QStringLiteral("sys config"), QStringLiteral("sys_config")},
        {QStringLiteral("order data"), QStringLiteral("order_data")},
    };
    return table;
}

}  // namespace

QString displayTableName(const QString& name) {
    if (name.isEmpty()) return name;
    QString cleaned = name;
    cleaned.remove(QChar(0xFEFF));
    cleaned.replace(QChar(0x00A0), QLatin1Char(' '));
    cleaned = cleaned.simplified();
    // Looked up before the general rules, which cannot mend every misread letter: "ison sinale
    // column" would come out as json_sinale_column.
    const auto corrected = corrections().constFind(cleaned);
    if (corrected != corrections().constEnd()) return *corrected;
    if (cleaned.startsWith(QLatin1String("ison "))) {
        // Drops the five characters of the prefix, so "ison order list" becomes json_order_list.
        QString rest = cleaned.mid(5);
        rest.replace(QLatin1Char(' '), QLatin1Char('_'));
        return QStringLiteral("json_") + rest;
    }
    if (cleaned.contains(QLatin1Char(' '))) {
        cleaned.replace(QLatin1Char(' '), QLatin1Char('_'));
        return cleaned;
    }
    return name;
}

// Callers read and write the same flag through the reference, so whoever sets it must also clear
// it.
bool& progressDialogOpen() {
    static bool open = false;
    return open;
}

DatabaseCheckBox::DatabaseCheckBox(QWidget* parent) : QCheckBox(parent) { setTristate(true); }

// Of 3 tables, 3 ticked give checked, 2 partly checked, 0 unchecked.
void DatabaseCheckBox::showCounts(qsizetype ticked, qsizetype total) {
    Qt::CheckState state = Qt::Unchecked;
    if (total > 0 && ticked >= total) {
        state = Qt::Checked;
    } else if (total > 0 && ticked > 0) {
        state = Qt::PartiallyChecked;
    }
    if (checkState() != state) setCheckState(state);
}

// Runs on a click in place of Qt's version, which would advance the state.
void DatabaseCheckBox::nextCheckState() {
    // The owner answers with showCounts; the box itself stays as it was.
    if (checkState() == Qt::Unchecked) {
        emit tickAllRequested();
    } else {
        emit clearRequested();
    }
}

}  // namespace varnholt::ui
