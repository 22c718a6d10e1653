// Reading a user's CREATE TABLE file for the table scope dialog: one open, the descriptor's
// own status checked before any byte is read, the bytes read from that descriptor and decoded
// as strict UTF-8. Blocks: call it off the UI thread (runInBackground).
#pragma once

#include <QString>

namespace varnholt::ui {

// The largest file accepted: the engine refuses a larger DDL file at the start of recovery.
inline constexpr qint64 kStructureSqlFileLimit = 256LL * 1024 * 1024;

// The file's text. A file that cannot be opened or read, is not a regular file (a folder, a
// FIFO, a device), is above `limit` bytes or is not UTF-8 fails with a FileSystemError
// naming the path; nothing is read from a file refused by its status.
QString readStructureSqlFile(const QString& path, qint64 limit = kStructureSqlFileLimit);

}  // namespace varnholt::ui
