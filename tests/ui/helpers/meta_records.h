// Two records of one task for the metadata tests: a small one and a large one (many selected
// tables), so that a torn file would show as neither.
#pragma once

#include "ui/bridge/task_session.h"

namespace varnholt::test {

inline constexpr char kRecordTaskId[] = "1735200000999";

inline ui::TaskSession smallRecord(const QString& workRoot) {
    ui::TaskSessionFields fields;
    fields.id = kRecordTaskId;
    fields.name = QStringLiteral("小任务");
    fields.type = "recovery";
    fields.sourcePaths = {"/srv/pg/data"};
    fields.pgVersion = "16";
    fields.status = "running";
    fields.sourceDbPath = workRoot + "/tasks/" + kRecordTaskId + "/task.db";
    return ui::TaskSession(fields);
}

inline ui::TaskSession largeRecord(const QString& workRoot) {
    ui::TaskSessionFields fields = smallRecord(workRoot).fields();
    fields.name = QStringLiteral("大任务");
    fields.status = "recovering";
    for (int i = 0; i < 3000; ++i) {
        const QString id = QString("16384:public:table_%1").arg(i);
        fields.selectedTargets.append(id);
        fields.nativeTableIds.append({QString("db/public/table_%1").arg(i), id});
    }
    return ui::TaskSession(fields);
}

}  // namespace varnholt::test
