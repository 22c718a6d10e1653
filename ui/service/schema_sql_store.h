// A task's store of the user's CREATE TABLE files, one per database, in
// <task folder>/ZeDIZ_schema_ddl/<safe name>--<encoded name>.sql. The safe name keeps the
// database name readable; the encoded name (URL-safe base64 of its UTF-8, no padding) keeps
// two names with the same safe form apart.
//
// A reader never sees a half-written file: save() writes a temporary file of its own in the
// same folder (created exclusively, so two saves never share one), fsyncs it, renames it over
// the target and fsyncs the folder; on any failure the temporary file is removed and the
// earlier file stays. Of two saves of one database the last rename wins. The file work runs
// on a background thread; call from the UI thread.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>

namespace varnholt::ui {

class SchemaSqlStore {
  public:
    explicit SchemaSqlStore(QString taskFolder) : taskFolder_(std::move(taskFolder)) {}

    const QString& taskFolder() const { return taskFolder_; }
    // ArgumentError "databaseName": "must not be empty" for an empty name.
    QString pathFor(const QString& databaseName) const;
    // Stores the text as UTF-8; gives the file's path. FileSystemError on failure.
    QCoro::Task<QString> save(QString databaseName, QString sqlText) const;
    // Deletes the database's file when there is one.
    QCoro::Task<> remove(QString databaseName) const;

  private:
    QString taskFolder_;
};

// The safe-name part of a database's file name (runs outside [A-Za-z0-9_-] and of '_' become
// one '_', cut to 32 characters).
QString schemaSqlSafeName(const QString& databaseName);

// Writes bytes to a new file in path's folder and renames it over path, as save() does
// (blocking). Exposed for the store's tests.
void writeSchemaSqlFile(const QString& path, const QByteArray& bytes);

}  // namespace varnholt::ui
