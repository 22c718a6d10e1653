#include "ui/screens/texts.h"

#include <array>

namespace varnholt::ui {
namespace {

struct Pair {
    const char16_t* english;
    const char16_t* chinese;
};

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
}};

}  // namespace

QString text(Text id, bool isChinese) {
    const Pair& pair = kTable.at(static_cast<size_t>(id));
    return QString::fromUtf16(isChinese ? pair.chinese : pair.english);
}

QString bootstrapFailureText(const QString& errorText) {
    return QStringLiteral("核心库加载失败：") + errorText +
           QStringLiteral("\n请确认 libvarnholt_core.so 已就位。");
}

QString supportContactSentence(const QString& name, const QString& telephone, bool isChinese) {
    if (isChinese)
        return QStringLiteral("请联系") + name + QStringLiteral("，电话：") + telephone + u'，';
    return QStringLiteral("Contact ") + name + QStringLiteral(", tel. ") + telephone +
           QStringLiteral(", ");
}

}  // namespace varnholt::ui
