// The window channel as the session screen uses it: real calls over "korvalen/window" to the
// host's handler and a real window.
#include "main_window.h"
#include "platform/bundle_info.h"
#include "platform/method_channel.h"
#include "support/async.h"
#include "window_channel_handler.h"

#include <QQuickItem>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::await;
using platform::MethodChannel;

namespace {

MethodChannel channel() { return MethodChannel(QStringLiteral("korvalen/window")); }

QVariant call(const char* method, const QVariant& argument = {}) {
    return await(channel().invokeMethod(QString::fromLatin1(method), argument));
}

}  // namespace

TEST(WindowChannel, AnswersEachMethodAndIgnoresWrongArguments) {
    auto window = std::make_unique<QWindow>();
    window->resize(640, 400);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    host::WindowChannelHandler(window.get()).install();
    // Full-screen switches seen by the window (its state signal may fire more than once per switch).
    int switches = 0;
    bool seenFullscreen = false;
    QObject::connect(window.get(), &QWindow::windowStateChanged, [&](Qt::WindowState state) {
        const bool now = state == Qt::WindowFullScreen;
        if (now != seenFullscreen) ++switches;
        seenFullscreen = now;
    });

    EXPECT_EQ(call("isFullscreen"), QVariant(false));
    EXPECT_EQ(call("isFullscreen", 42), QVariant(false));  // the argument is ignored

    struct Row {
        QVariant argument;
        bool fullscreenAfter;
    };
    const Row rows[] = {
        {QVariant(), false},                    // missing: ignored
        {QVariant(QStringLiteral("true")), false},  // a text, not a truth value
        {QVariant(1), false},
        {QVariant(false), false},               // already so: nothing changes
        {QVariant(true), true},
        {QVariant(true), true},
        {QVariant(QStringLiteral("false")), true},
        {QVariant(0), true},
        {QVariant(false), false},
    };
    int expectedChanges = 0;
    bool fullscreen = false;
    for (const Row& row : rows) {
        const QVariant result = call("setFullscreen", row.argument);
        EXPECT_FALSE(result.isValid()) << row.argument.toString().toStdString();  // an empty result
        if (row.fullscreenAfter != fullscreen) ++expectedChanges;
        fullscreen = row.fullscreenAfter;
        EXPECT_EQ(window->windowStates().testFlag(Qt::WindowFullScreen), fullscreen);
        EXPECT_EQ(call("isFullscreen"), QVariant(fullscreen));
        EXPECT_EQ(switches, expectedChanges) << row.argument.toString().toStdString();
    }

    for (const char* other : {"maximize", "IsFullscreen", "setFullScreen", ""})
        EXPECT_THROW(call(other, true), platform::MissingPluginException) << other;

    // The handler holds the window weakly: once it is gone the calls still answer.
    window.reset();
    EXPECT_EQ(call("isFullscreen"), QVariant(false));
    EXPECT_FALSE(call("setFullscreen", true).isValid());
    EXPECT_THROW(call("maximize"), platform::MissingPluginException);
    MethodChannel(QStringLiteral("korvalen/window")).setMethodCallHandler({});
}

TEST(WindowChannel, TitleCarriesTheBundleVersionWhenThereIsOne) {
    using platform::BundleInfo;
    const QString key = QStringLiteral("CFBundleShortVersionString");
    EXPECT_EQ(BundleInfo::windowTitle({{key, QStringLiteral("1.2.3")}}), "Korvalen v1.2.3");
    EXPECT_EQ(BundleInfo::windowTitle({}), "Korvalen");
    EXPECT_EQ(BundleInfo::windowTitle({{key, QString()}}), "Korvalen");
    EXPECT_EQ(BundleInfo::windowTitle({{key, 5}}), "Korvalen");
    EXPECT_EQ(BundleInfo::windowTitle({{key, QVariant()}}), "Korvalen");
    EXPECT_EQ(BundleInfo::windowTitle(BundleInfo::infoDictionary()), "Korvalen v0.2.8");
}

TEST(WindowChannel, MainWindowIsSetUpAndAnswersTheChannelUntilItCloses) {
    {
        host::MainWindow window;
        window.awakeFromNib();
        QQuickView* view = window.view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        EXPECT_EQ(view->title(), "Korvalen v0.2.8");
        EXPECT_EQ(view->size(), QSize(1280, 800));
        EXPECT_EQ(view->minimumSize(), QSize(960, 600));
        EXPECT_EQ(view->status(), QQuickView::Ready);
        ASSERT_NE(view->rootObject(), nullptr);
        EXPECT_NE(view->rootObject()->findChild<QObject*>(QStringLiteral("connectScreen")), nullptr);
        EXPECT_EQ(call("isFullscreen"), QVariant(false));
        EXPECT_FALSE(call("setFullscreen", true).isValid());
        EXPECT_EQ(call("isFullscreen"), QVariant(true));
        EXPECT_FALSE(call("setFullscreen", false).isValid());
        EXPECT_EQ(call("isFullscreen"), QVariant(false));
    }
    EXPECT_THROW(call("isFullscreen"), platform::MissingPluginException);
}

// The first place of the window: the content capped so the frame fits the available area, the
// frame centred in it.
TEST(MainWindow, FirstGeometryFitsTheFrameIntoTheAvailableAreaAndCentresIt) {
    struct Row {
        QRect available;
        QMargins frame;
        QRect content;
    };
    const Row rows[] = {
        {{0, 0, 1600, 1000}, {}, {160, 100, 1280, 800}},
        {{0, 0, 1600, 1000}, {1, 20, 1, 5}, {160, 107, 1280, 800}},
        {{0, 0, 1366, 768}, {1, 20, 1, 5}, {43, 20, 1280, 743}},
        {{0, 25, 1280, 775}, {0, 28, 0, 0}, {0, 53, 1280, 747}},  // 2560 x 1600 at scale 2, menu bar
        {{1920, 0, 1024, 600}, {2, 2, 2, 2}, {1922, 2, 1020, 596}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(host::MainWindow::firstGeometry(host::MainWindow::contentSize, row.available, row.frame),
                  row.content)
            << row.available.width() << "x" << row.available.height();
}
