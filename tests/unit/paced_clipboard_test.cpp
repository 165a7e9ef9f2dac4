// The system clipboard at a bounded rate: a flood costs one write per interval and the last text
// always lands.
#include "platform/paced_clipboard.h"
#include "support/async.h"

#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::spin;
using korvalen::test::waitUntil;

TEST(PacedClipboard, AFloodIsWrittenOncePerIntervalAndTheLastTextWins) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    int writes = 0;
    QObject::connect(clipboard, &QClipboard::dataChanged, [&] { ++writes; });
    platform::PacedClipboard paced;

    paced.setText(QStringLiteral("first"));  // a quiet spell: at once
    EXPECT_EQ(clipboard->text(), "first");
    EXPECT_EQ(writes, 1);

    // 10 000 texts within far less than an interval: none is written before it ends.
    for (int i = 0; i < 10000; ++i) paced.setText(QStringLiteral("text %1").arg(i));
    EXPECT_EQ(clipboard->text(), "first");
    ASSERT_TRUE(waitUntil([&] { return clipboard->text() == "text 9999"; }, 2s));
    EXPECT_EQ(writes, 2);

    // A flood that goes on for half a second: about one write per 100 ms, the last one last.
    const int before = writes;
    QDeadlineTimer flood(500ms);
    int sent = 0;
    while (!flood.hasExpired()) {
        paced.setText(QStringLiteral("flood %1").arg(++sent));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    ASSERT_TRUE(waitUntil([&] { return clipboard->text() == QStringLiteral("flood %1").arg(sent); }, 2s));
    EXPECT_GT(sent, 1000);
    EXPECT_LE(writes - before, 8) << sent << " texts";

    // After a quiet interval the next text is written at once again.
    spin(150ms);
    paced.setText(QStringLiteral("later"));
    EXPECT_EQ(clipboard->text(), "later");
}
