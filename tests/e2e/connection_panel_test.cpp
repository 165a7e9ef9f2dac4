// The connection panel in the real window: the host program's main window on an X server of this
// program's own, driven with real X input (xdotool) against the test server and agent. A click on
// the status pill opens the panel, which then shows the stream's codec and the agent's frame rate;
// a second click closes it, and nothing of those clicks reaches the agent.
//
// Peer connections run only in a namespace whose one interface is the loopback one; started by
// hand as root, the program moves itself into a fresh one.
#include "main_window.h"
#include "screens/session_screen.h"
#include "support/async.h"
#include "support/loopback_namespace.h"
#include "support/testbed_runner.h"
#include "support/x_display.h"

#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::TestbedRunner;
using korvalen::test::waitUntil;
using korvalen::test::XDisplay;

namespace {

// Started by hand as root: move into a loopback-only namespace, then onto an X server of our own,
// both before main.
[[maybe_unused]] const bool isolated = korvalen::test::LoopbackNamespace::enter();
[[maybe_unused]] const bool display = XDisplay::start("1600x1000");

constexpr int agentFps = 20;

// By the item tree: a Repeater's rows are not among its QObject children.
QQuickItem* find(QQuickItem* root, const char* name) {
    if (root->objectName() == QString::fromUtf8(name)) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name)) return found;
    return nullptr;
}

QPoint centre(QQuickItem* item) { return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }

void xdotool(const QString& arguments) { XDisplay::run(("xdotool " + arguments).toStdString()); }
void moveTo(QPoint at) { xdotool(QStringLiteral("mousemove --sync %1 %2").arg(at.x()).arg(at.y())); }
void clickAt(QPoint at) {
    moveTo(at);
    xdotool(QStringLiteral("click 1"));
}
void typeInto(QQuickItem* field, const QString& text) {
    clickAt(centre(field));
    korvalen::test::spin(100ms);
    xdotool(QStringLiteral("key ctrl+a BackSpace"));
    xdotool(QStringLiteral("type --delay 10 '%1'").arg(text));
}

}  // namespace

TEST(ConnectionPanel, OpensOnThePillShowsTheStreamAndClosesWithoutTouchingTheAgent) {
    if (!isolated) GTEST_SKIP() << "peer connections only in a loopback-only namespace";
    if (!display) GTEST_SKIP() << "no Xvfb";
    if (!TestbedRunner::engineAvailable()) GTEST_SKIP() << "no WebRTC engine";
    TestbedRunner testbed({QStringLiteral("--fps"), QString::number(agentFps)});

    host::MainWindow window;
    window.awakeFromNib();
    QQuickView* view = window.view();
    ASSERT_TRUE(waitUntil([&] { return view->isExposed(); }, 5s));
    korvalen::test::spin(500ms);  // placed again at the first frame, under the window manager
    QQuickItem* root = view->rootObject();
    typeInto(find(root, "serverField"), testbed.server);
    typeInto(find(root, "deviceCodeField"), testbed.code);
    typeInto(find(root, "passwordField"), testbed.password);
    xdotool(QStringLiteral("key Return"));

    SessionScreenState* state = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem* page = find(root, "sessionScreen");
        state = page ? page->property("sessionState").value<SessionScreenState*>() : nullptr;
        return state && state->controlOpen() && state->renderer()->videoWidth() > 0 &&
               !find(root, "pages")->property("busy").toBool();
    }, 30s));
    QQuickItem* pill = find(root, "statusPill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(find(root, "connectionPanel"), nullptr);  // closed: not even made

    // The pointer rests on the pill before anything is counted; from here on the agent gets nothing.
    moveTo(centre(pill));
    korvalen::test::spin(500ms);
    const size_t before = testbed.controlMessages().size();

    xdotool(QStringLiteral("click 1"));
    ASSERT_TRUE(waitUntil([&] { return find(root, "connectionPanel") != nullptr; }, 3s));
    QQuickItem* panel = find(root, "connectionPanel");
    EXPECT_TRUE(panel->isVisible());
    EXPECT_GE(panel->mapToScene(QPointF(0, 0)).y(), pill->mapToScene(QPointF(0, pill->height())).y());

    // Two whole intervals after opening, every figure of the stream is there.
    auto text = [&](const char* label) {
        QQuickItem* value = find(root, (std::string("figure:") + label).c_str());
        return value ? value->property("text").toString() : QString();
    };
    const QRegularExpression rates(QStringLiteral("^接收 (\\d+) · 解码 (\\d+) · 显示 (\\d+) fps$"));
    ASSERT_TRUE(waitUntil([&] { return rates.match(text("帧率")).hasMatch(); }, 5s)) << text("帧率").toStdString();
    korvalen::test::spin(2200ms);
    EXPECT_TRUE(text("编码").startsWith(QStringLiteral("H.264 · "))) << text("编码").toStdString();
    EXPECT_EQ(text("画面"), QStringLiteral("1280 × 720"));
    const QRegularExpressionMatch match = rates.match(text("帧率"));
    ASSERT_TRUE(match.hasMatch()) << text("帧率").toStdString();
    // Received and decoded follow the agent. Shown is what the window drew: on 2 cores beside the
    // rest of the suite the software renderer drew 14 of the agent's 20, so it is held to what a
    // shown rate can be (some, and no more than decoded), not to the agent's.
    const int received = match.captured(1).toInt(), decoded = match.captured(2).toInt(), shown = match.captured(3).toInt();
    EXPECT_NEAR(received, agentFps, 3) << text("帧率").toStdString();
    EXPECT_NEAR(decoded, agentFps, 3) << text("帧率").toStdString();
    EXPECT_GT(shown, 0) << text("帧率").toStdString();
    EXPECT_LE(shown, decoded + 1) << text("帧率").toStdString();
    EXPECT_TRUE(text("码率").endsWith(QStringLiteral("bps"))) << text("码率").toStdString();
    EXPECT_TRUE(text("连接方式").startsWith(QStringLiteral("直连 · 同一网络"))) << text("连接方式").toStdString();
    EXPECT_TRUE(find(root, "bitrateGraph")->isVisible());
    // One baseline per row, whatever the value's characters: "1280 × 720" and "7.38 Mbps" are set
    // in a Latin font, their labels in a Chinese one.
    for (const char* label : {"画面", "帧率", "编码", "码率", "丢包", "抖动", "缓冲等待", "解码耗时", "到画面延迟",
                              "往返时间", "卡顿", "丢帧", "连接方式"}) {
        QQuickItem* name = find(root, (std::string("label:") + label).c_str());
        QQuickItem* value = find(root, (std::string("figure:") + label).c_str());
        ASSERT_TRUE(name && value) << label;
        const double nameBaseline = name->mapToScene(QPointF(0, name->baselineOffset())).y();
        const double valueBaseline = value->mapToScene(QPointF(0, value->baselineOffset())).y();
        EXPECT_NEAR(valueBaseline, nameBaseline, 0.5) << label << " " << text(label).toStdString();
        std::cout << label << "  " << text(label).toStdString() << "\n";
    }
    // The pointer on a row shows the statistics behind its words.
    moveTo(centre(find(root, "figure:连接方式")));
    const QString pathTip = QStringLiteral("candidate-pair: local host ↔ remote host · udp");
    // A tooltip lives on the window's overlay, in the item tree but outside the page.
    const std::function<bool(QQuickItem*)> shows = [&](QQuickItem* item) {
        if (item->isVisible() && item->property("text").toString() == pathTip) return true;
        for (QQuickItem* child : item->childItems())
            if (shows(child)) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return shows(view->contentItem()); }, 3s)) << "no tooltip " << pathTip.toStdString();
    // KORVALEN_PANEL_SHOT=file.png keeps a picture of the open panel, the tooltip with it.
    if (const QByteArray shot = qgetenv("KORVALEN_PANEL_SHOT"); !shot.isEmpty())
        XDisplay::run("import -window root '" + shot.toStdString() + "'");

    // A click on the panel itself stays there too.
    clickAt(centre(find(root, "bitrateGraph")));
    korvalen::test::spin(300ms);
    EXPECT_NE(find(root, "connectionPanel"), nullptr);

    clickAt(centre(pill));
    EXPECT_TRUE(waitUntil([&] { return find(root, "connectionPanel") == nullptr; }, 3s));
    korvalen::test::spin(500ms);

    const auto messages = testbed.controlMessages();
    for (size_t i = before; i < messages.size(); ++i) {
        const std::string type = messages[i].value("t", "");
        EXPECT_TRUE(type != "m" && type != "b" && type != "wheel") << messages[i].dump();
    }
}
