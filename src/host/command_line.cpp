/*
 * Sorts the arguments into one request and builds the texts that answer it. readCommandLine walks
 * the list once and returns at the first argument that settles the matter, stepping over what Qt
 * will consume itself. The text functions only build strings; printing them and choosing the exit
 * code stay with the caller.
 */
#include "command_line.h"

#include "services/api_client.h"
#include "services/selftest.h"

namespace korvalen::host {

namespace {

// QGuiApplication's options (and Qt Quick Controls' -style), which Qt takes out of the arguments
// itself: those followed by a value, then the flags. Qt reads "--name" as "-name" too.
const char* const qtOptionsWithValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                          "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-session",
                                          "-display", "-geometry", "-name", "-style"};
const char* const qtFlags[] = {"-reverse", "-nograb", "-dograb"};

// `names` is a reference to the array, so its length stays part of the type and the loop needs no
// count or end marker.
bool isOneOf(const QString& option, auto& names) {
    for (const char* name : names)
        if (option == QLatin1String(name)) return true;
    return false;
}

}  // namespace

CommandLine readCommandLine(const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) return {CommandLineRequest::Help, {}};
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version"))
            return {CommandLineRequest::Version, {}};
        // The program takes no operands, so all that may follow "--" is refused too.
        if (argument == QLatin1String("--")) {
            // "-- --help" is refused with "--help" as the culprit, because this returns before the
            // next round could read it as an option. A "--" at the end changes nothing.
            if (i + 1 < arguments.size()) return {CommandLineRequest::Refuse, arguments[i + 1]};
            continue;
        }
        // "--platform" is looked up as "-platform", while `argument` keeps the user's spelling for
        // the refusal.
        const QString option = argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
        if (isOneOf(option, qtOptionsWithValue)) {
            // In "-name --help" the second word is the window's name, so no help is shown. If the
            // value is missing, the index passes the end and the loop stops.
            ++i;  // its value, whatever it looks like
            continue;
        }
        // The debugger option carries its value after "=", so a prefix is compared and no further
        // argument is skipped.
        if (isOneOf(option, qtFlags) || option.startsWith(QLatin1String("-qmljsdebugger="))) continue;
#ifdef Q_OS_MACOS
        // The process serial number older Finders add when they launch a bundle.
        if (argument.startsWith(QLatin1String("-psn_"))) continue;
#endif
        return {CommandLineRequest::Refuse, argument};
    }
    // Nothing decided: the defaults stand, Run with an empty `refused`.
    return {};
}

// KORVALEN_VERSION must be a string literal, since it is joined to its neighbours at compile time.
QString versionText() { return QStringLiteral("Korvalen " KORVALEN_VERSION "\n"); }

QString helpText(platform::FolderService::Layout layout) {
    using Layout = platform::FolderService::Layout;
    // One arg() call fills all three places in a single pass, so a "%2" inside an inserted value
    // would not be replaced in turn.
    QString text = QStringLiteral(
        "用法：Korvalen [选项]\n"
        "远程桌面控制端：输入服务器地址、设备码和临时密码，连接并控制远程机器。\n"
        "\n"
        "选项：\n"
        "  -h, --help              显示本帮助并退出\n"
        "  -v, --version           显示版本并退出\n"
        "不接受其他参数（Qt 自身的选项如 -platform 除外）。\n"
        "\n"
        "环境变量：\n"
        "  KORVALEN_SELFTEST       为 1 时自检：无人值守运行一次会话，结果写入\n"
        "                          $TMPDIR/%1，成功时退出码为 0，\n"
        "                          否则为 1\n"
        "  KORVALEN_TEST_SERVER    自检的服务器地址（默认 %2）\n"
        "  KORVALEN_TEST_CODE      自检的设备码（默认 %3）\n"
        "  KORVALEN_TEST_PASSWORD  自检的临时密码（默认为空）\n"
        "  KORVALEN_TEST_AUDIO     自检的音频：0 无音频，inactive（默认），\n"
        "                          其他值为 recvonly\n"
        "  TMPDIR                  临时文件夹\n")
                       .arg(QLatin1String(SelfTest::resultFileName), QLatin1String(ApiClient::defaultServerUrl),
                            QLatin1String(SelfTest::defaultTestDeviceCode));
    // Besides naming the log's folder, this branch alone lists the drawing variable.
    if (layout == Layout::Xdg) {
        text += QStringLiteral(
            "  QSG_RHI_BACKEND         为 opengl 时用 OpenGL 绘制；未设时，没有显卡\n"
            "                          （软件 OpenGL）的机器用软件绘制，更省 CPU\n"
            "  XDG_DATA_HOME           延迟日志位于 $XDG_DATA_HOME/Korvalen/latency.jsonl\n"
            "  HOME                    未设 XDG_DATA_HOME 时，延迟日志位于\n"
            "                          $HOME/.local/share/Korvalen/latency.jsonl\n");
    } else {
        text += QStringLiteral(
            "  HOME                    延迟日志位于 $HOME 下的\n"
            "                          Library/Application Support/Korvalen/latency.jsonl\n");
    }
    return text;
}

QString refusalText(const QString& argument) {
    return QStringLiteral("Korvalen：不支持的参数“%1”\n用 Korvalen --help 查看可用的选项。\n").arg(argument);
}

}  // namespace korvalen::host
