// Durable whole-file replacement with one writer per file: the UI's files that are the only
// record of something across runs (the task metadata file, the user's CREATE TABLE files).
//
// replace() hands the bytes to a background thread. Replacements of one path run one at a
// time; while one runs, a newer one waits, and a waiting one is replaced by a newer one, whose
// outcome its caller then gets. So the file always ends whole, with the bytes of the last call,
// and a burst of calls costs at most two writes. Different paths are written independently.
//
// Each write: the folder (with parents) is created, then replaceFileDurably (ui_files.h).
// Thread-safety: replace() may be called from any thread; the future completes on a worker.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>

namespace varnholt::ui {

class CoalescingFileWriter {
  public:
    CoalescingFileWriter();
    ~CoalescingFileWriter();  // writes already handed over still finish

    QFuture<void> replace(const QString& path, QByteArray bytes);
    // The same, with the bytes made on the writer's thread right before their write: a
    // replacement that a newer one supersedes is never made at all. produce must be safe to
    // run on another thread (capture copies).
    QFuture<void> replace(const QString& path, std::function<QByteArray()> produce);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace varnholt::ui
