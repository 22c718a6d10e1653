/*
 * Serves the screens' strings from a constant table indexed by enum value, and joins the messages
 * that carry a name, a count or an error text. The table holds only pointers to literals; each
 * lookup builds a QString from the one the language flag picks. The composing functions keep no
 * state, and the selection text falls back on the table when nothing is selected.
 */
#include "ui/screens/texts.h"

#include <array>

namespace varnholt::ui {
namespace {

// Both pointers lead to zero-terminated UTF-16 literals; no length is stored, so the terminator is
// what ends a read.
struct Pair {
    const char16_t* english;
    const char16_t* chinese;
};

// Rows are found by position alone: Text::ExitTitle has the value 2 and so reads the third row. A
// new enumerator needs its row at the same place. Swapped rows still compile and show the wrong
// words, a surplus row does not compile, and a missing one leaves null pointers at the end. Equal
// wording, such as the three Settings rows, belongs to different enumerators, so changing one
// leaves the others as they are.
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
}};

}  // namespace

QString text(Text id, bool isChinese) {
    // The bounds check of at() makes kCount or a larger value throw std::out_of_range instead of
    // reading past the table.
    const Pair& pair = kTable.at(static_cast<size_t>(id));
    return QString::fromUtf16(isChinese ? pair.chinese : pair.english);
}

QString bootstrapFailureText(const QString& errorText) {
    return QStringLiteral("核心库加载失败：") + errorText +
           QStringLiteral("\n请确认 libvarnholt_core.so 已就位。");
}

QString deleteTaskConfirmText(bool isChinese, const QString& taskName) {
    if (isChinese) {
        // The parts are concatenated, not filled into placeholders, so a task name that contains
        // %1 shows up unchanged.
        return QStringLiteral("确定删除任务「") + taskName +
               QStringLiteral("」及其全部相关数据（恢复库、预览、本地缓存）？\n删除后无法恢复。");
    }
    return QStringLiteral("Delete task \"") + taskName +
           QStringLiteral(
               "\" and all related data (recovery DB, previews, cache)?\n"
               "This cannot be undone.");
}

QString selectionCountText(qsizetype count, bool isChinese) {
    // Zero has a wording of its own in the table; a count of 3 gives "3 table(s) selected" in
    // English.
    if (count == 0) return text(Text::NoTableSelected, isChinese);
    if (isChinese)
        return QStringLiteral("已选 ") + QString::number(count) + QStringLiteral(" 张表");
    return QString::number(count) + QStringLiteral(" table(s) selected");
}

// Both branches end in a separator, so whatever follows can be appended directly. The full-width
// Chinese comma needs no space after it, the English one brings its own.
QString supportContactSentence(const QString& name, const QString& telephone, bool isChinese) {
    if (isChinese)
        return QStringLiteral("请联系") + name + QStringLiteral("，电话：") + telephone + u'，';
    return QStringLiteral("Contact ") + name + QStringLiteral(", tel. ") + telephone +
           QStringLiteral(", ");
}

}  // namespace varnholt::ui
