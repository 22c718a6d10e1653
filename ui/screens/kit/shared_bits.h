// Small pieces several screens share: the display form of table names, the app-wide flag of
// an open recovery progress dialog, and the three-state tick box of a database.
#pragma once

#include <QCheckBox>
#include <QString>

namespace varnholt::ui {

// The display form of a table name (the task list, the preview, the dialogs). Display only:
// ids, exports and DDL keep the raw name.
QString displayTableName(const QString& name);

// True while a recovery progress dialog is open; the shell's poll is idle meanwhile. One per
// process, used on the UI thread only.
bool& progressDialogOpen();

// The tick box of a database: its shown state is derived by its owner from the ticked tables
// (showCounts), never changed by a click itself. A click on an unticked box asks for every
// table (tickAllRequested); on a ticked or partly ticked one it asks for none
// (clearRequested). Qt's own cycle through the partial state is not used.
class DatabaseCheckBox : public QCheckBox {
    Q_OBJECT

  public:
    explicit DatabaseCheckBox(QWidget* parent = nullptr);

    // Ticked when every one of `total` is ticked, partly when some are, else unticked (also
    // for total 0).
    void showCounts(qsizetype ticked, qsizetype total);

  signals:
    void tickAllRequested();
    void clearRequested();

  protected:
    void nextCheckState() override;
};

}  // namespace varnholt::ui
