#include "command_line.h"

#include "services/api_client.h"
#include "services/selftest.h"

namespace korvalen::host {

CommandLineRequest commandLineRequest(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--")) break;
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) return CommandLineRequest::Help;
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) return CommandLineRequest::Version;
    }
    return CommandLineRequest::Run;
}

QString versionText() { return QStringLiteral("Korvalen " KORVALEN_VERSION "\n"); }

QString helpText(platform::FolderService::Layout layout) {
    using Layout = platform::FolderService::Layout;
    QString text = QStringLiteral(
        "用法：Korvalen [选项]\n"
        "远程桌面控制端：输入服务器地址、设备码和临时密码，连接并控制远程机器。\n"
        "\n"
        "选项：\n"
        "  -h, --help              显示本帮助并退出\n"
        "  -v, --version           显示版本并退出\n"
        "其他参数均被忽略。\n"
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

}  // namespace korvalen::host
