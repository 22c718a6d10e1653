// The one-line progress message of a task for the user (Chinese only, shown unchanged in
// both languages): what the task does now, then a remaining-time estimate from the speed seen
// since its phase began, or a typical duration for its kind and input size.
//
// Pure functions over values; the task service keeps the samples and measures input sizes.
#pragma once

#include "ui/bridge/engine_bridge.h"

#include <QHash>
#include <QString>

#include <optional>

namespace varnholt::ui {

// The estimate's memory of one task: the phase, when (µs, from Timing) the sample was started,
// the last percent seen in that phase, and the percent the sample started at (a phase is often
// first seen part-way through: the speed is that of the points gained since).
struct ProgressSample {
    qint32 phase = 0;
    qint64 startTime = 0;
    double percent = 0;
    double startPercent = 0;
};

using ProgressSamples = QHash<QString, ProgressSample>;

// "不到 1 分钟", "约 <m> 分钟", "约 <h> 小时" or "约 <h> 小时 <r> 分钟" (minutes rounded up).
QString formatDuration(qint64 seconds);

// The estimate sentence, or nothing; keeps the task's sample in samples up to date. The time
// left is elapsed × (100 − p) / (p − p₀), p₀ the sample's start percent. Nothing without a
// percent (samples unchanged), for a new phase, a percent that fell by more than 2 points,
// within the first 5 seconds of a sample, while less than 1 point was gained since its start,
// at 100 %, or for an estimate outside 1 to 86400 seconds.
std::optional<QString> estimateRemainingTime(ProgressSamples& samples, const QString& taskId,
                                             qint32 phase, std::optional<double> percent,
                                             qint64 nowMicros);

// The sentence of a typical duration for a task of this type and input size (nothing: the
// size is unknown).
QString typicalDurationSentence(const QString& taskType, std::optional<qint64> inputBytes);

// What the task does now, by phase: 1, 2 and 3 have their texts; any other phase is reading
// the input, worded for a scan when the task's type is "scan".
QString phaseText(qint32 phase, const QString& taskType);

// The whole message from its parts: phase text + "。" + suffix, or phase text + "…" without a
// suffix.
QString joinProgressMessage(const QString& phaseText, const QString& suffix);

}  // namespace varnholt::ui
