/*
 * Supplies the wording of the screens in English and Chinese. Fixed texts come from one table that
 * text reads by the number of the enumerator, so the table and the Text enum must list the same
 * entries in the same order. The other functions build a new string on each call from literals and
 * the caller's counts or names; selectionCountText and historyDeletedText also take an entry from
 * the table. No current language is kept here: apart from bootstrapFailureText, which has one
 * language, each function is told by its caller which to use, so a text already on screen changes
 * only when it is asked for again.
 */
#include "ui/screens/kit/texts.h"

#include <array>

namespace varnholt::ui {
namespace {

// One text in both languages. The pointers refer to string literals, which live as long as the
// program, so nothing here is owned or freed.
struct Pair {
    const char16_t* english;
    const char16_t* chinese;
};

// Row n belongs to the enumerator with value n; nothing but the order ties them together. A new
// text therefore needs its row and its enumerator at the same place, or the texts after it show
// under the wrong ids. One row too many does not compile, but a missing one does: the array then
// ends in a pair of null pointers. Rows with equal words are separate ids and must stay, because
// their other half may differ: "OK" is 知道了 for HelpOk and 确定 for DialogOk.
constexpr std::array<Pair, static_cast<size_t>(Text::kCount)> kTable = {{
    {u"Cancel", u"取消"},
    {u"Continue", u"继续"},
    {u"Exit application", u"退出软件"},
    {u"Close the application?", u"确定要关闭软件吗？"},
    {u"Exit", u"退出"},
    {u"Help", u"使用说明"},
    {u"OK", u"知道了"},
    {u"Four-step recovery\n\n① New Recovery: pick VMDK/image/disk, or heap fragments under base/ "
     u"(multi-select OK)\n② Scan: sector scan and rebuild catalog from fragment pages\n③ Select "
     u"tables: user tables only (system pg_* hidden)\n④ Preview & export from the task tree and "
     u"toolbar\n\nTips: add base/ fragments with images when possible; large scans take minutes; "
     u"use Feedback on the toolbar if something fails.\n\nHistory: reload saved intermediate "
     u"databases without rescanning.",
     u"【四步恢复流程】\n① 新建恢复：选择 VMDK/镜像/磁盘，或 base 目录下的堆页碎片（可多选文件）\n"
     u"② 扫描：引擎统一扇区扫描，从碎片中的 catalog 页重建表结构\n"
     u"③ 选表：勾选要恢复的用户表（系统 pg_* 表已隐藏）\n"
     u"④ 预览与导出：左侧任务树点表预览，工具栏导出 INSERT SQL\n\n【提示】\n"
     u"· 仅有镜像时也可扫描；若手头有 base/{库OID}/{filenode} "
     u"碎片，建议一并选择以提高页绑定准确度\n"
     u"· 大镜像扫描需数分钟，进度条可取消\n· 遇到问题可用工具栏「反馈」保存本机记录\n\n【历史】\n"
     u"「历史任务」可加载已保存的中间库，无需重新扫描源文件。"},
    {u"Technical support", u"【技术支持】"},
    {u"About", u"关于"},
    {u"Close", u"关闭"},
    {u"Home", u"首页"},
    {u"New recovery", u"新建恢复"},
    {u"Settings", u"设置"},
    {u"Preview", u"预览"},
    {u"New Recovery", u"新建恢复"},
    {u"New Scan", u"新建扫描"},
    {u"Export", u"导出"},
    {u"Refresh", u"刷新"},
    {u"Expand", u"展开"},
    {u"Collapse", u"折叠"},
    {u"History", u"历史任务"},
    {u"Help", u"帮助"},
    {u"Please select tables to export", u"请选择要导出的表"},
    {u"Theme", u"主题"},
    {u"Light", u"浅色"},
    {u"Dark", u"深色"},
    {u"System", u"系统"},
    {u"Language", u"语言"},
    {u"Settings", u"设置"},
    {u"About", u"关于"},
    {u"Ready", u"就绪"},
    {u"No table selected", u"未选表"},
    {u"Failed to get table structure", u"无法获取表结构"},
    {u"Delete failed", u"删除失败"},
    {u"Cancel failed. Try again.", u"取消失败，请重试。"},
    {u"Home", u"首页"},
    {u"New Recovery Task", u"新建恢复任务"},
    {u"Settings", u"设置"},
    {u"Table Preview", u"表预览"},
    {u"Pick file(s) or a folder; analyze first, then choose schemas and tables to recover.",
     u"选择数据文件（可多选）或文件夹，确定后先分析数据库，再选择要恢复的模式与表。"},
    {u"Select a table from the left to view fields and data", u"请从左侧选择表以查看字段与数据"},
    {u"Task List", u"任务列表"},
    {u"Select All", u"全选"},
    {u"Invert", u"反选"},
    {u"No tasks. Create a recovery or scan task.", u"暂无任务，请新建恢复或扫描任务。"},
    {u"Recovery", u"恢复"},
    {u"Scan", u"扫描"},
    {u"Recovering", u"恢复中"},
    {u"Scanning", u"扫描中"},
    {u"Export SQL", u"导出 SQL"},
    {u"View Table Structure", u"查看表结构"},
    {u"Export All SQL", u"导出全部 SQL"},
    {u"Export Selected SQL", u"导出标记的 SQL"},
    {u"Cancel Scan", u"取消扫描"},
    {u"Edit", u"编辑"},
    {u"Delete Task", u"删除任务"},
    {u"Confirm cancel", u"确认取消"},
    {u"Cancel the current scan?", u"是否确认取消当前扫描？"},
    {u"Cancel the current scan? Current processing will stop.",
     u"是否确认取消当前扫描？当前处理将停止。"},
    {u"Cancel scan", u"确认取消"},
    {u"Confirm delete", u"确认删除"},
    {u"Delete", u"删除"},
    {u"Select recovery scope", u"选择恢复范围"},
    {u"Maximize", u"最大化"},
    {u"Restore", u"还原"},
    {u"Start recovery", u"开始恢复"},
    {u"Select the tables to recover, then continue.", u"勾选需要恢复的表，然后继续。"},
    {u"Select all", u"全选"},
    {u"Invert", u"反选"},
    {u"Select none", u"全不选"},
    {u"Expand all", u"展开全部"},
    {u"Collapse all", u"折叠全部"},
    {u"No recoverable user tables were found. Check the input and PostgreSQL version, or provide "
     u"the matching CREATE TABLE SQL and try again.",
     u"未找到可恢复的用户表。请确认输入文件和 PostgreSQL 版本，或提供对应的建表 SQL 后重试。"},
    {u"Select at least one schema or table", u"请至少选择一个模式或表"},
    {u"Database schema files (.sql)", u"数据库表结构文件（.sql）"},
    {u"Discard analysis", u"放弃本次分析"},
    {u"Close without recovering? This task and its analysis will be deleted.",
     u"不恢复直接关闭？此任务及其分析结果将被删除。"},
    {u"Discard", u"放弃"},
    {u"Recovered structure", u"恢复出的结构"},
    {u"Custom SQL", u"自定义 SQL"},
    {u"Pick DDL file", u"选择建表 SQL"},
    {u"Scanning files", u"正在扫描文件"},
    {u"Recovering data", u"正在恢复数据"},
    {u"Scan complete", u"扫描已完成"},
    {u"Recovery complete", u"恢复完成"},
    {u"Failed", u"失败"},
    {u"Scan data source", u"扫描数据源"},
    {u"Prepare results", u"整理恢复结果"},
    {u"Confirm scope in the selection dialog…", u"请在选表窗口中确认恢复范围…"},
    {u"Task progress unavailable.", u"任务进度不可用（任务可能已结束或 ID 无效）。"},
    {u"Task cancelled", u"任务已取消"},
    {u"Recovery timed out (30 min). Check task log or cancel and retry.",
     u"恢复超时（30 分钟）。请查看任务日志或取消后重试。"},
    {u"Failed to load task results", u"无法加载任务结果"},
    {u"Recovering selected objects…", u"正在按选定范围恢复…"},
    {u"① Expand the task in the left tree\n② Click a table to preview (up to 100 rows)\n③ Select "
     u"tables and use Export in the toolbar",
     u"① 在左侧任务树展开任务\n② 点击表名预览数据（每表最多 100 行）\n③ "
     u"勾选表后点工具栏「导出」生成 SQL"},
    {u"Processing is complete. Recovered tables appear in the task list and can be reopened from "
     u"History.",
     u"处理完成。已恢复的表会显示在任务列表中，也可以从「历史任务」重新打开。"},
    {u"Review table names, columns, row counts, and values before exporting.",
     u"请在预览中核对表名、字段、行数和值，确认后再导出。"},
    {u"An error occurred. Restart the app or contact your administrator.",
     u"程序出错，请重启软件或联系管理员"},
    {u"Task Name", u"任务名称"},
    {u"PostgreSQL Version", u"PostgreSQL 版本"},
    {u"Choose the PostgreSQL data folder containing base and global, or choose the base folder directly. Files and folders can be added repeatedly.", u"文件夹请选择同时包含 base 和 global 的 PostgreSQL 数据目录，也可以直接选择 base 目录。文件和文件夹可重复添加。"},
    {u"Add folder", u"添加文件夹"},
    {u"Add files", u"添加文件"},
    {u"Selected inputs", u"已选择的输入"},
    {u"No input added", u"尚未添加文件或文件夹"},
    {u"Remove", u"移除"},
    {u"A single data file requires its matching table structure SQL.", u"单个数据文件需要提供对应的表结构 SQL。"},
    {u"Table structure SQL (one CREATE TABLE)", u"表结构 SQL（一个 CREATE TABLE）"},
    {u"Select SQL file", u"选择 SQL 文件"},
    {u"Pick a path", u"请选择路径"},
    {u"Use New Scan for disks and image files.", u"磁盘和镜像文件请使用“新建扫描”。"},
    {u"Select the matching table structure SQL file", u"请选择对应的表结构 SQL 文件"},
    {u"Select database files", u"选择数据库文件（可多选）"},
    {u"Select PostgreSQL data folder or base folder", u"选择 PostgreSQL 数据目录或 base 目录"},
    {u"Select table structure SQL", u"选择表结构 SQL"},
    {u"OK", u"确定"},
    {u"Recovery Task", u"恢复任务"},
    {u"Scan Task", u"扫描任务"},
    {u"View Table Structure", u"查看表结构"},
    {u"Copy", u"复制"},
    {u"Copied to clipboard", u"已复制到剪贴板"},
    {u"Failed to get table structure", u"无法获取表结构"},
    {u"New Scan Task", u"新建扫描任务"},
    {u"Supports physical drives, VMDK, DD/IMG/RAW images, and ordinary files. Select an input "
     u"file or disk and a PostgreSQL version.",
     u"支持物理硬盘、VMDK、DD/IMG/RAW 镜像和普通文件。请选择输入文件或磁盘，并选择 PostgreSQL "
     u"版本。"},
    {u"Scan Path", u"扫描路径"},
    {u"Disk, file, or folder", u"选择磁盘、文件或文件夹"},
    {u"Disk", u"磁盘"},
    {u"File", u"文件"},
    {u"Please select a disk", u"请选择磁盘"},
    {u"Select image files (multiple)", u"选择镜像文件（可多选）"},
    {u"Select disk", u"选择磁盘"},
    {u"Available Disks", u"可用磁盘"},
    {u"Scan start (GB)", u"扫描起点 (GB)"},
    {u"Scan end (GB, -1=to end)", u"扫描终点 (GB, -1=到末尾)"},
    {u"Max", u"最大"},
    {u"Cannot read selected disk size", u"无法读取所选磁盘容量"},
    {u"Scan end must be greater than start", u"扫描终点必须大于起点"},
    {u"Save / Export SQL", u"保存 / 导出 SQL"},
    {u"Selected Tables", u"已选表列表"},
    {u"Save Path", u"选择保存目录"},
    {u"Browse", u"浏览"},
    {u"Please select save directory", u"请选择保存目录"},
    {u"Save Path", u"保存路径"},
    {u"Export Type", u"导出类型"},
    {u"Data Only", u"仅数据"},
    {u"Structure Only", u"仅结构"},
    {u"Structure + Data", u"结构 + 数据"},
    {u"Exporting", u"导出中"},
    {u"Generating SQL files…", u"正在生成 SQL 文件…"},
    {u"Export Complete", u"导出完成"},
    {u"Export completed. Click OK to close.", u"导出已完成，请点击确定关闭。"},
    {u"Export failed", u"导出失败"},
    {u"History tasks", u"历史任务"},
    {u"Select all", u"全选"},
    {u"Invert", u"反选"},
    {u"Select none", u"全不选"},
    {u"Open in task tree", u"已在任务树中"},
    {u"Cannot load: PostgreSQL 16 task identity is missing; select it to delete",
     u"无法加载：任务缺少 PostgreSQL 16 版本标识；可勾选后删除"},
    {u"Open", u"打开"},
    {u"Delete selected", u"删除所选"},
    {u"Load selected", u"加载所选"},
    {u"No history tasks", u"暂无历史任务"},
    {u"Select at least one task", u"请先勾选任务"},
    {u"All selected databases are open in the task tree", u"所选恢复库均在任务树中打开，无法删除"},
    {u"Confirm delete", u"确认删除"},
    {u"Delete", u"删除"},
    {u"Deleted", u"已删除"},
    {u"Delete failed", u"删除失败"},
    {u"Filter", u"筛选"},
    {u"Sort", u"排序"},
    {u"Back to table", u"返回表数据"},
    {u"Cannot recover this table from selected files; re-select or expand inputs", u"无法从当前所选文件恢复该表数据，请重新选择或扩大文件范围"},
    {u"Column", u"列"},
    {u"Condition", u"条件"},
    {u"Value", u"值"},
    {u"Apply", u"应用"},
    {u"Sort by", u"排序列"},
    {u"ASC", u"升序"},
    {u"DESC", u"降序"},
    {u"Settings", u"设置"},
    {u"Default save path", u"默认保存路径"},
    {u"Default folder for exported SQL", u"导出 SQL 的默认目录"},
    {u"Not set (you will pick a folder when exporting)", u"未设置（导出时将要求选择目录）"},
    {u"Browse", u"浏览"},
    {u"Clear", u"清除"},
    {u"Data work directory", u"数据工作目录"},
    {u"Sessions, temp DBs, and port file. Restart the app after changing.", u"会话、临时库与端口文件存放位置。修改后请重启软件使后端生效。"},
    {u"(using default)", u"（使用默认目录）"},
    {u"Save Path", u"保存路径"},
    {u"Default path saved", u"已保存默认路径"},
    {u"Default path cleared", u"已清除默认路径"},
    {u"Saved. Restart the app to apply.", u"已保存，请重启软件后生效"},
}};

}  // namespace

// Copies the chosen literal into a new QString, reading up to its terminating zero, so a text must
// not contain a zero character itself.
QString text(Text id, bool isChinese) {
    // The bounds check of at applies here: Text::kCount is the size of the table and not a text,
    // and passing it throws std::out_of_range instead of reading past the end.
    const Pair& pair = kTable.at(static_cast<size_t>(id));
    return QString::fromUtf16(isChinese ? pair.chinese : pair.english);
}

// Takes no language flag and answers in Chinese whatever the interface language is. The loader's
// message goes in unchanged after the colon, and the hint about the library starts on a line of
// its own.
QString bootstrapFailureText(const QString& errorText) {
    return QStringLiteral("核心库加载失败：") + errorText +
           QStringLiteral("\n请确认 libvarnholt_core.so 已就位。");
}

// The language flag comes first here, while the other composed texts that have one take it last.
// The name is joined in rather than filled into a pattern, so a task called "50%1" is shown
// exactly so. The line break parts the question from the warning that deleting is final.
QString deleteTaskConfirmText(bool isChinese, const QString& taskName) {
    if (isChinese) {
        return QStringLiteral("确定删除任务「") + taskName +
               QStringLiteral("」及其全部相关数据（恢复库、预览、本地缓存）？\n删除后无法恢复。");
    }
    return QStringLiteral("Delete task \"") + taskName +
           QStringLiteral(
               "\" and all related data (recovery DB, previews, cache)?\n"
               "This cannot be undone.");
}

// Formats a count of tables, with a wording of its own for none: 0 gives "No table selected", 3
// gives "3 table(s) selected" or "已选 3 张表".
QString selectionCountText(qsizetype count, bool isChinese) {
    // Zero uses the table's entry, so this text and other uses of NoTableSelected cannot drift
    // apart.
    if (count == 0) return text(Text::NoTableSelected, isChinese);
    if (isChinese)
        return QStringLiteral("已选 ") + QString::number(count) + QStringLiteral(" 张表");
    return QString::number(count) + QStringLiteral(" table(s) selected");
}

// Both forms end in a separator, a comma with a blank in English and a full-width comma in
// Chinese, so that the caller can append the rest of the sentence directly. Trimming the result
// would run the two parts together. An empty name or number is not treated specially and leaves a
// gap in the sentence.
QString supportContactSentence(const QString& name, const QString& telephone, bool isChinese) {
    if (isChinese)
        return QStringLiteral("请联系") + name + QStringLiteral("，电话：") + telephone + u'，';
    return QStringLiteral("Contact ") + name + QStringLiteral(", tel. ") + telephone +
           QStringLiteral(", ");
}

// Each arg call fills the lowest marker still left, so selected must come first and total second.
// The counts are shown as given: nothing checks that selected is within total, and 0 of 0 reads "0
// / 0 selected".
QString scopeCounterText(qsizetype selected, qsizetype total, bool isChinese) {
    if (isChinese) return QStringLiteral("已选 %1 / %2").arg(selected).arg(total);
    return QStringLiteral("%1 / %2 selected").arg(selected).arg(total);
}

// Zero has no wording of its own here, unlike in selectionCountText: it gives "0 tbl" or "0 表".
// The blank before the unit is part of the literals.
QString tableCountTag(qsizetype count, bool isChinese) {
    return QString::number(count) + (isChinese ? QStringLiteral(" 表") : QStringLiteral(" tbl"));
}

// One pattern serves every count, which is why the English noun is written "table(s)": 1 gives "1
// recoverable table(s) found".
QString recoverableFoundText(qsizetype count, bool isChinese) {
    if (isChinese) return QStringLiteral("已找到 %1 张可恢复表").arg(count);
    return QStringLiteral("%1 recoverable table(s) found").arg(count);
}

// The wording presents the two counts as separate, so skipped must not be included in decoded.
// With 120 and 5 the English text is "Recovered 120 records; 5 additional records could not be
// recovered.", which speaks of 125 records together. The second half stays even when skipped is 0.
QString pairCountsText(qint64 decoded, qint64 skipped, bool isChinese) {
    if (isChinese) {
        return QStringLiteral("已恢复 %1 条记录；另有 %2 条未能恢复。").arg(decoded).arg(skipped);
    }
    return QStringLiteral("Recovered %1 records; %2 additional records could not be recovered.")
        .arg(decoded)
        .arg(skipped);
}

// Meant for two or more files: the plural and the trailing ellipsis are fixed, and a count of 1
// would still suggest further files. Three files starting with a.img give "3 files (a.img, …)".
// The name is joined in as it is, so a percent sign in a file name is not taken for a marker.
QString scanFilesText(qsizetype count, const QString& firstName, bool isChinese) {
    if (isChinese) {
        return QStringLiteral("已选 ") + QString::number(count) + QStringLiteral(" 个文件（") +
               firstName + QStringLiteral(" 等）");
    }
    return QString::number(count) + QStringLiteral(" files (") + firstName + QStringLiteral(", …)");
}

// Words its result exactly as scopeCounterText does but stands alone, so a change of wording in
// one does not reach the other.
QString historyCountText(qsizetype ticked, qsizetype listed, bool isChinese) {
    if (isChinese) return QStringLiteral("已选 %1 / %2").arg(ticked).arg(listed);
    return QStringLiteral("%1 / %2 selected").arg(ticked).arg(listed);
}

// Count is the number of databases the question speaks of. Zero is not handled apart and would ask
// about deleting 0 databases, so the caller has to rule out an empty selection first.
QString historyDeleteMessage(qsizetype count, bool isChinese) {
    if (isChinese)
        return QStringLiteral("确定删除所选的 %1 个历史恢复库？\n删除后无法恢复。").arg(count);
    return QStringLiteral("Delete %1 selected recovery database(s)?\nThis cannot be undone.")
        .arg(count);
}

// Reports a finished deletion and adds a remark only if something was left out: 0 skipped gives
// "Deleted", while 2 give "Deleted（2 item(s) open in task tree were skipped）". Both languages use
// full-width brackets, so no blank is put before them.
QString historyDeletedText(qsizetype skipped, bool isChinese) {
    // Fetched once for all three results. In the longer ones arg works on the bracketed literal
    // alone, before the joining, so this word is never searched for markers.
    const QString deleted = text(Text::HistoryDeleted, isChinese);
    if (skipped == 0) return deleted;
    if (isChinese)
        return deleted + QStringLiteral("（有 %1 项已在任务树中打开，已跳过）").arg(skipped);
    return deleted + QStringLiteral("（%1 item(s) open in task tree were skipped）").arg(skipped);
}

}  // namespace varnholt::ui
