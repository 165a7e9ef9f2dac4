// The program's command line: which arguments ask for the version or the help, and what those say.
#include "command_line.h"

#include <gtest/gtest.h>

using namespace korvalen::host;
using Layout = korvalen::platform::FolderService::Layout;

TEST(CommandLine, VersionAndHelpAreAskedForByTheirUsualSpellings) {
    struct Case { QStringList arguments; CommandLineRequest request; };
    const Case cases[] = {
        {{}, CommandLineRequest::Run},
        {{"--version"}, CommandLineRequest::Version},
        {{"-v"}, CommandLineRequest::Version},
        {{"--help"}, CommandLineRequest::Help},
        {{"-h"}, CommandLineRequest::Help},
        // The first one counts; anything else is ignored, Qt's own options included.
        {{"--help", "--version"}, CommandLineRequest::Help},
        {{"-platform", "offscreen", "--version"}, CommandLineRequest::Version},
        {{"--verbose", "file.txt", "-session", "x"}, CommandLineRequest::Run},
        {{"--versions", "-help", "-V", "--HELP", "version"}, CommandLineRequest::Run},
        // After "--" nothing is an option.
        {{"--", "--version"}, CommandLineRequest::Run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(commandLineRequest(c.arguments), c.request);
    }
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
