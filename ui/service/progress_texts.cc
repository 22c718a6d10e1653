/*
 * Builds the Chinese progress line from plain values: a phase text joined with either a
 * remaining-time estimate or a typical duration. Only the estimate has a memory, the caller's
 * samples map, so it needs the same map on each poll of a task. The first call for a task or a
 * phase just starts a sample and gives nothing.
 */
#include "ui/service/progress_texts.h"

#include <algorithm>
#include <cmath>

namespace varnholt::ui {
namespace {

constexpr qint64 kGiB = 1073741824;

}  // namespace

QString formatDuration(qint64 seconds) {
    if (seconds < 60) return QStringLiteral("不到 1 分钟");
    // Rounding up comes before the hours are split off, so 3541 s gives 60 minutes and reads as 1
    // hour, not as 60 minutes.
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60) return QStringLiteral("约 %1 分钟").arg(minutes);
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes - 60 * hours;
    if (rest == 0) return QStringLiteral("约 %1 小时").arg(hours);
    return QStringLiteral("约 %1 小时 %2 分钟").arg(hours).arg(rest);
}

std::optional<QString> estimateRemainingTime(ProgressSamples& samples, const QString& taskId,
                                             qint32 phase, std::optional<double> percent,
                                             qint64 nowMicros) {
    if (!percent) return std::nullopt;
    const double p = std::clamp(*percent, 0.0, 100.0);
    auto found = samples.find(taskId);
    // A small drop keeps the sample: after 40 %, a reading of 38 goes on and 37.9 starts over.
    if (found == samples.end() || found->phase != phase || found->percent > p + 2) {
        samples.insert(taskId, ProgressSample{phase, nowMicros, p, p});
        return std::nullopt;
    }
    found->percent = p;
    const qint64 elapsedMicros = nowMicros - found->startTime;
    const double gained = p - found->startPercent;
    // The lower bound on gained also keeps the division below away from zero and negative values.
    if (gained < 1 || p >= 100 || elapsedMicros / 1'000'000 < 5) return std::nullopt;
    const double elapsedSeconds = double(elapsedMicros / 1000) / 1000.0;
    // Started at 20 % and now at 30 % after 60 s: 60 × 70 / 10 = 420 s, shown as about 7 minutes.
    const double remaining = std::round(elapsedSeconds * (100 - p) / gained);  // halves away
    if (remaining < 1 || remaining > 86400) return std::nullopt;
    return QStringLiteral("按当前速度预计还需") + formatDuration(qint64(remaining));
}

QString typicalDurationSentence(const QString& taskType, std::optional<qint64> inputBytes) {
    if (taskType == u"scan") {
        if (!inputBytes) return QStringLiteral("完整磁盘扫描可能需要数十分钟到数小时");
        if (*inputBytes < 2 * kGiB) return QStringLiteral("通常需要约 1–10 分钟");
        if (*inputBytes < 20 * kGiB) return QStringLiteral("通常需要约 10–40 分钟");
        if (*inputBytes < 100 * kGiB) return QStringLiteral("通常需要约 30–120 分钟");
        return QStringLiteral("完整扫描可能需要数小时");
    }
    if (!inputBytes || *inputBytes < kGiB) return QStringLiteral("通常可在 2 分钟内完成");
    if (*inputBytes < 20 * kGiB) return QStringLiteral("通常需要约 2–10 分钟");
    return QStringLiteral("数据量较大，可能需要 10 分钟以上");
}

QString phaseText(qint32 phase, const QString& taskType) {
    switch (phase) {
        case 1:
            return QStringLiteral("正在识别数据库和表结构");
        case 2:
            return QStringLiteral("正在解析记录并整理预览");
        case 3:
            return QStringLiteral("正在生成 SQL 文件");
        default:
            return taskType == u"scan" ? QStringLiteral("正在逐段读取磁盘或镜像")
                                       : QStringLiteral("正在读取数据库文件");
    }
}

QString joinProgressMessage(const QString& phaseText, const QString& suffix) {
    // An empty suffix is normal: it comes from a task without a record.
    if (suffix.isEmpty()) return phaseText + QStringLiteral("…");
    return phaseText + QStringLiteral("。") + suffix;
}

}  // namespace varnholt::ui
