// The UI's own file operations on POSIX. Every failure is a FileSystemError naming the path and
// the OS error. These block: call them off the UI thread (background.h).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace varnholt::ui {

// Creates the folder and every missing parent; an existing folder is success.
void makeFolders(const QString& path);

// Appends bytes with one write(2) on an O_APPEND descriptor, then fdatasync: a line written
// this way lands whole between the lines other writers append to the same file the same way.
// Creates the file (mode 0644) when missing.
void appendDurably(const QString& path, QByteArrayView bytes);

// Replaces the file's content so that, across a crash at any moment, the file holds either its
// old content or the new one whole: a temporary file in the same folder, written and fsynced,
// renamed over the target, then the folder fsynced. The temporary file is removed on failure.
// The folder must exist.
void replaceFileDurably(const QString& path, QByteArrayView bytes);

// How readSmallFile treats a path that is a symbolic link.
enum class SmallFileLinks {
    refuse,        // the path itself must be a regular file
    followToFile,  // a link is followed, but only to a regular file
};

// The whole content of a small regular file, read without ever blocking on or touching
// anything else: the path's type is checked (lstat, or stat when following links) before any
// open, the open is non-blocking (and O_NOFOLLOW when links are refused), and the descriptor
// must be the same regular file (st_dev, st_ino) that was checked. At most limitBytes are
// accepted; the limit counts the bytes read, not the size the file claims.
// FileSystemError: "Not a regular file" (a FIFO, device, socket, link or folder; a folder
// followed to is "Cannot read file", EISDIR), "File is larger than <limit>" (the limit in MiB
// or KiB when it is a whole number of them), or the failing call's own text and errno.
QByteArray readSmallFile(const QString& path, qint64 limitBytes, SmallFileLinks links);

bool pathExists(const QString& path);

// Deletes the file when it exists (a missing file is success).
void removeFileIfExists(const QString& path);

// Deletes the folder with everything in it when it exists; symbolic links inside are removed,
// never followed.
void removeTreeIfExists(const QString& path);

// The total size in bytes of the given inputs, or nothing when it cannot be known: a path
// beginning (letters in any case) with "\\.\physicaldrive", a block or character device, more
// than entryLimit entries listed in folders (counted over all paths), or any error of the file
// system. A file counts its length; a folder is listed recursively without following links
// (a link below it counts as an entry, never its target; an input path itself may be a link);
// a path where nothing exists adds nothing.
std::optional<qint64> measureInputSize(const QStringList& paths, qint64 entryLimit = 200000);

// Whether the folder directly holds a regular file (not a folder, not a link) whose name ends,
// letters in any case, with ".db". A missing folder or an error while listing gives false.
bool folderHoldsDatabaseFile(const QString& folder);

}  // namespace varnholt::ui
