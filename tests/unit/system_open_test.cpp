// Handing a download address to the desktop: only web addresses go out, as one argument of
// the desktop's opener, without a shell. On Linux through Qt's desktop services on a real X
// display (the test's own Xvfb).
#include "platform/system_open.h"
#include "support/async.h"
#include "support/x_display.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using korvalen::platform::SystemOpen;
using namespace std::chrono_literals;

#ifndef Q_OS_MACOS
namespace {
// Before the application object, which connects to it.
[[maybe_unused]] const bool display = korvalen::test::XDisplay::start("640x480");
}  // namespace
#endif

TEST(SystemOpen, OnlyAbsoluteWebAddressesAreHandedOver) {
    struct Row {
        const char* url;
        bool safe;
    };
    const Row rows[] = {
        {"https://host/dl/client.dmg", true},
        {"http://127.0.0.1:8000/dl/client.dmg?v=0.2.9#x", true},
        {"dl/client.dmg", false},
        {"/dl/client.dmg", false},
        {"file:///etc/passwd", false},
        {"-a", false},
        {"--args http://host", false},
        {"javascript:alert(1)", false},
        {"ftp://host/file", false},
        {"HTTPS://host/file", false},
        {"http://", false},
        {"https:///path", false},
        {"https://host/a b", false},  // malformed: not passed on in any form
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(SystemOpen::isSafeToOpen(row.url), row.safe) << row.url;
}

// On Linux a minimal desktop: no xdg-open anywhere on PATH, only the browser the desktop names in
// $BROWSER, which the address must still reach. On macOS the command "open".
TEST(SystemOpen, TheOpenerGetsTheAddressAsItsOnlyArgument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath("args");
#ifdef Q_OS_MACOS
    const QString opener = dir.filePath(SystemOpen::program());
#else
    const QString opener = dir.filePath("browser");
#endif
    QFile script(opener);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + "'\n").toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
#ifdef Q_OS_MACOS
    qputenv("PATH", dir.path().toUtf8() + ":" + path);
#else
    qputenv("PATH", dir.path().toUtf8());
    qputenv("BROWSER", opener.toUtf8());
#endif

    EXPECT_FALSE(SystemOpen::open("file:///etc/passwd"));
    EXPECT_FALSE(SystemOpen::open("-h"));
    korvalen::test::spin(200ms);
    EXPECT_FALSE(QFile::exists(record));

    EXPECT_TRUE(SystemOpen::open("https://host/dl/client.dmg?x=$(id);y=1&z=2"));
    EXPECT_TRUE(korvalen::test::waitUntil([&] { return QFile(record).size() > 0; }, 5s));
    korvalen::test::spin(100ms);
    QFile result(record);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), "1\nhttps://host/dl/client.dmg?x=$(id);y=1&z=2\n");
    qputenv("PATH", path);
    qunsetenv("BROWSER");
}
