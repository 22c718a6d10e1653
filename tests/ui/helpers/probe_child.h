// Runs the UI probe (ui_probe.cc) as a child with a deadline and a capped address space, for
// cases where a broken build would hang on a file or read without end: such a case then fails
// with "timed out" instead of hanging the test, or with std::bad_alloc instead of filling the
// machine's memory.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace varnholt::test {

struct ProbeOutcome {
    bool finished = false;  // false: killed at the deadline
    int exitCode = -1;
    QString output;  // stdout
    QString errors;  // stderr
};

inline constexpr int kProbeDeadlineMs = 60000;
inline constexpr int kProbeAddressSpaceMiB = 512;

inline ProbeOutcome runProbeChild(const QString& program, const QStringList& args,
                                  QProcessEnvironment environment,
                                  int deadlineMs = kProbeDeadlineMs) {
    // AddressSanitizer cannot run under RLIMIT_AS; its own allocation cap stands in.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.isEmpty()) asan += u':';
    environment.insert(
        QStringLiteral("ASAN_OPTIONS"),
        asan + QStringLiteral("max_allocation_size_mb=%1:allocator_may_return_null=1")
                   .arg(kProbeAddressSpaceMiB));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(program, QStringList{QStringLiteral("--address-space"),
                                     QString::number(kProbeAddressSpaceMiB)} +
                             args);
    ProbeOutcome outcome;
    if (!probe.waitForStarted(deadlineMs)) return outcome;
    outcome.finished = probe.waitForFinished(deadlineMs);
    if (!outcome.finished) {
        probe.kill();
        probe.waitForFinished(deadlineMs);
    } else if (probe.exitStatus() == QProcess::NormalExit) {
        outcome.exitCode = probe.exitCode();
    }
    outcome.output = QString::fromUtf8(probe.readAllStandardOutput());
    outcome.errors = QString::fromUtf8(probe.readAllStandardError());
    return outcome;
}

}  // namespace varnholt::test
