// The program's command line: which arguments ask for the version or the help, and what those say.
#include "command_line.h"

#include <gtest/gtest.h>

using namespace korvalen::host;
using Layout = korvalen::platform::FolderService::Layout;

TEST(CommandLine, VersionHelpQtsOwnOptionsAndTheRestRefused) {
    using enum CommandLineRequest;
    struct Case { QStringList arguments; CommandLineRequest request; const char* refused; };
    const Case cases[] = {
        {{}, Run, ""},
        {{"--version"}, Version, ""},
        {{"-v"}, Version, ""},
        {{"--help"}, Help, ""},
        {{"-h"}, Help, ""},
        // The first one decides.
        {{"--help", "--version"}, Help, ""},
        {{"--help", "--frobnicate"}, Help, ""},
        {{"--frobnicate", "--help"}, Refuse, "--frobnicate"},
        // Qt's own options go to Qt, with their values, whatever those look like.
        {{"-platform", "offscreen", "--version"}, Version, ""},
        {{"--platform", "offscreen", "-style", "Material", "-reverse", "-qmljsdebugger=port:1234"}, Run, ""},
        {{"-session", "--help"}, Run, ""},
        {{"-display", ":1", "-geometry", "800x600", "-name", "x", "-nograb"}, Run, ""},
        // Near misses are not the options they resemble.
        {{"--versions"}, Refuse, "--versions"},
        {{"-help"}, Refuse, "-help"},
        {{"-V"}, Refuse, "-V"},
        {{"--HELP"}, Refuse, "--HELP"},
        {{"-platformx", "offscreen"}, Refuse, "-platformx"},
        // The program takes no operands.
        {{"version"}, Refuse, "version"},
        {{"file.txt"}, Refuse, "file.txt"},
        {{""}, Refuse, ""},
        {{"--"}, Run, ""},
        {{"--", "--version"}, Refuse, "--version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine read = readCommandLine(c.arguments);
        EXPECT_EQ(read.request, c.request);
        EXPECT_EQ(read.refused, QString::fromUtf8(c.refused));
    }
}

TEST(CommandLine, ARefusalNamesTheArgumentAndTheHelp) {
    EXPECT_EQ(refusalText("--frobnicate"), "Korvalen：不支持的参数“--frobnicate”\n用 Korvalen --help 查看可用的选项。\n");
}

TEST(CommandLine, VersionNamesTheProgramAndItsVersion) { EXPECT_EQ(versionText(), "Korvalen 0.2.8\n"); }

TEST(CommandLine, HelpNamesEveryVariableTheProgramReadsAndTheLogOfTheLayout) {
    for (Layout layout : {Layout::Xdg, Layout::MacOS}) {
        const QString help = helpText(layout);
        SCOPED_TRACE(help.toStdString());
        EXPECT_TRUE(help.startsWith("用法：Korvalen [选项]\n"));
        for (const char* name : {"--help", "--version", "KORVALEN_SELFTEST", "KORVALEN_TEST_SERVER", "KORVALEN_TEST_CODE",
                                 "KORVALEN_TEST_PASSWORD", "KORVALEN_TEST_AUDIO", "TMPDIR", "HOME",
                                 "korvalen-selftest.json", "http://127.0.0.1", "123456789"})
            EXPECT_TRUE(help.contains(QLatin1String(name))) << name;
        EXPECT_EQ(help.contains("XDG_DATA_HOME"), layout == Layout::Xdg);
        EXPECT_EQ(help.contains("QSG_RHI_BACKEND"), layout == Layout::Xdg);  // macOS always draws on its GPU
        EXPECT_TRUE(help.contains(layout == Layout::Xdg ? "$HOME/.local/share/Korvalen/latency.jsonl"
                                                        : "Library/Application Support/Korvalen/latency.jsonl"));
        // Lines fit a terminal of 80 columns (a CJK character takes two).
        for (const QString& line : help.split('\n')) {
            int columns = 0;
            for (QChar c : line) columns += c.unicode() >= 0x2E80 ? 2 : 1;
            EXPECT_LE(columns, 80) << line.toStdString();
        }
    }
}
