// The connect screen as the user meets it: the real QML of the App module in a window, driven
// with mouse clicks and key presses, against a loopback HTTP server.
#include "main.h"
#include "platform/system_open.h"
#include "screens/connect_screen.h"
#include "services/api_client.h"
#include "support/async.h"
#include "support/opened_urls.h"
#include "support/raw_http_server.h"

#include <QClipboard>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QStyleHints>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace korvalen;
using namespace std::chrono_literals;
using korvalen::test::RawHttpServer;
using korvalen::test::waitUntil;

namespace {

const QByteArray kSession = R"({"session_id":"s-1","signal_url":"/signal/s-1","ice_servers":[]})";

class ConnectScreenTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // Loads the root into a new window; the server field gets its text, when one is given,
    // before the first frame, that is before the update check reads it.
    void open(const QString& serverBeforeFirstFrame = {}, QSize size = {1280, 800}) {
        view = std::make_unique<QQuickView>();
        Application::prepare(*view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        view->setSource(Application::rootUrl());
        ASSERT_EQ(view->status(), QQuickView::Ready);
        if (!serverBeforeFirstFrame.isEmpty()) item("serverField")->setProperty("text", serverBeforeFirstFrame);
        view->show();
        view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        state = view->rootObject()->findChild<ConnectScreenState*>();
        ASSERT_NE(state, nullptr);
    }

    QQuickItem* item(const char* name) const {
        auto* found = view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString textOf(QQuickItem* item) { return item->property("text").toString(); }
    bool shown(const char* name) const { return item(name)->isVisible(); }

    void click(QQuickItem* target) {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
    }
    // Clicks into the field, selects what it holds and types over it.
    void type(const char* field, const QString& text) {
        click(item(field));
        QTest::keySequence(view.get(), QKeySequence::SelectAll);
        QTest::keyClick(view.get(), Qt::Key_Backspace);
        keyClicks(text);
    }
    // Types ASCII text key by key (QTest offers keyClicks for widgets only).
    void keyClicks(const QString& text) {
        for (QChar c : text) QTest::keyClick(view.get(), c.toLatin1());
    }
    void fillForm(const QString& server, const QString& code, const QString& password) {
        type("serverField", server);
        type("deviceCodeField", code);
        type("passwordField", password);
    }
    int depth() const { return item("pages")->property("depth").toInt(); }
    // An item's top and bottom in the window, where the user sees it.
    double top(const char* name) const { return item(name)->mapToScene(QPointF(0, 0)).y(); }
    double bottom(const char* name) const { return top(name) + item(name)->height(); }
    // Where each field and the button stand in the window.
    std::vector<double> fieldTops() const {
        std::vector<double> tops;
        for (const char* name : {"serverField", "deviceCodeField", "passwordField", "connectButton"})
            tops.push_back(top(name));
        return tops;
    }

    std::unique_ptr<QQuickView> view;
    ConnectScreenState* state = nullptr;
};

}  // namespace

// The requests of the connect screen itself: the session page it opens may go on to ask the same
// server for its signalling link.
static QList<QByteArray> withoutSignalling(const QList<QByteArray>& requests) {
    QList<QByteArray> own;
    for (const QByteArray& request : requests)
        if (!request.toLower().contains("upgrade: websocket")) own << request;
    return own;
}

TEST_F(ConnectScreenTest, ShowsTheFormWithNothingFocused) {
    EXPECT_EQ(textOf(item("titleText")), "Korvalen");
    EXPECT_EQ(textOf(item("subtitleText")), "Mac 控制端 · Intel x64 · VideoToolbox 硬解");
    EXPECT_EQ(textOf(item("serverLabel")), "信令服务器");
    EXPECT_EQ(textOf(item("serverField")), ApiClient::defaultServerUrl);
    EXPECT_EQ(textOf(item("deviceCodeLabel")), "设备码");
    EXPECT_EQ(item("deviceCodeField")->property("placeholderText").toString(), "9 位设备码");
    EXPECT_EQ(textOf(item("passwordLabel")), "临时密码");
    EXPECT_EQ(item("passwordField")->property("placeholderText").toString(), "6 位临时密码");
    EXPECT_EQ(textOf(item("connectButton")), "连接");
    EXPECT_TRUE(item("connectButton")->isEnabled());
    EXPECT_FALSE(shown("errorText"));
    EXPECT_FALSE(shown("updateBanner"));
    EXPECT_EQ(textOf(item("versionText")), "版本 v0.2.8");
    EXPECT_LE(item("connectForm")->width(), 380);
    for (const char* field : {"serverField", "deviceCodeField", "passwordField"})
        EXPECT_FALSE(item(field)->hasActiveFocus()) << field;
}

TEST_F(ConnectScreenTest, CodeFieldsKeepDigitsOnlyTypedOrPastedAndCutToLength) {
    type("deviceCodeField", "12a3-4 5");
    EXPECT_EQ(textOf(item("deviceCodeField")), "12345");
    QGuiApplication::clipboard()->setText("123 456 789");
    type("deviceCodeField", "");
    QTest::keySequence(view.get(), QKeySequence::Paste);
    EXPECT_EQ(textOf(item("deviceCodeField")), "123456789");
    keyClicks("0");
    EXPECT_EQ(textOf(item("deviceCodeField")), "123456789");

    type("passwordField", "1 2x3456789");
    QQuickItem* password = item("passwordField");
    EXPECT_EQ(textOf(password), "123456");
    EXPECT_EQ(password->property("displayText").toString(), "••••••");
    EXPECT_EQ(state->passwordText(), "123456");
    EXPECT_EQ(state->deviceCodeText(), "123456789");
}

// The caret goes to the field to fix, its text selected, so that Enter and typing work on.
TEST_F(ConnectScreenTest, ValidatesTheCodeFirstThenThePasswordWithoutAsking) {
    RawHttpServer server(RawHttpServer::answer(200, kSession));
    struct Row {
        const char* code;
        const char* password;
        const char* error;
        const char* fieldToFix;
    };
    const Row rows[] = {
        {"12345678", "123456", "请输入 9 位设备码", "deviceCodeField"},
        {"1234", "12", "请输入 9 位设备码", "deviceCodeField"},
        {"", "", "请输入 9 位设备码", "deviceCodeField"},
        {"123456789", "12345", "请输入 6 位临时密码", "passwordField"},
        {"123456789", "", "请输入 6 位临时密码", "passwordField"},
    };
    for (const Row& row : rows) {
        fillForm(server.base(), row.code, row.password);
        click(item("connectButton"));
        EXPECT_TRUE(shown("errorText")) << row.code;
        EXPECT_EQ(textOf(item("errorText")), row.error) << row.code << "/" << row.password;
        EXPECT_FALSE(state->busy());
        EXPECT_TRUE(item(row.fieldToFix)->hasActiveFocus()) << row.code << "/" << row.password;
        EXPECT_EQ(item(row.fieldToFix)->property("selectedText").toString(), textOf(item(row.fieldToFix)));
    }
    korvalen::test::spin(100ms);
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(ConnectScreenTest, IsBusyDuringTheRequestAndTheSessionAndReadyAgainAfterIt) {
    RawHttpServer server(RawHttpServer::answer(200, kSession), 600ms);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server.port());
    fillForm(address, "123456789", "654321");
    QTest::keyClick(view.get(), Qt::Key_Return);  // Enter in the password field connects
    EXPECT_FALSE(item("passwordField")->hasActiveFocus());
    EXPECT_TRUE(state->busy());
    EXPECT_EQ(textOf(item("connectButton")), "连接中…");
    EXPECT_FALSE(item("connectButton")->isEnabled());
    EXPECT_FALSE(shown("errorText"));

    ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 5s));
    // The session page may go on to open its signalling link to the same server.
    const QList<QByteArray> posts = withoutSignalling(server.requests);
    ASSERT_EQ(posts.size(), 1);
    EXPECT_TRUE(posts[0].startsWith("POST /api/sessions HTTP/1.1"));
    EXPECT_TRUE(posts[0].endsWith(R"({"device_code":"123456789","password":"654321"})"));
    auto* standIn = view->rootObject()->findChild<QQuickItem*>("sessionScreen");
    ASSERT_NE(standIn, nullptr);
    EXPECT_EQ(standIn->property("deviceCode").toString(), "123456789");
    const QObject* session = standIn->property("session").value<QObject*>();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->property("signalUrl").toString(), "/signal/s-1");
    EXPECT_EQ(session->property("baseUrl").toString(), QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    korvalen::test::spin(300ms);
    EXPECT_TRUE(state->busy());  // the session is under way

    QQuickItem* disconnect = view->rootObject()->findChild<QQuickItem*>("disconnectButton");
    ASSERT_NE(disconnect, nullptr);
    // The push transition over (it slides the page in): a click during it lands beside the button.
    ASSERT_TRUE(waitUntil([&] {
        return !item("pages")->property("busy").toBool() && disconnect->isVisible() && disconnect->opacity() == 1.0;
    }, 5s));
    click(disconnect);
    ASSERT_TRUE(waitUntil([&] { return !state->busy(); }, 5s));
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(textOf(item("connectButton")), "连接");
    EXPECT_TRUE(item("connectButton")->isEnabled());
    EXPECT_FALSE(shown("errorText"));
    EXPECT_EQ(textOf(item("serverField")), address);
    EXPECT_EQ(textOf(item("deviceCodeField")), "123456789");
    EXPECT_EQ(textOf(item("passwordField")), "654321");
}

TEST_F(ConnectScreenTest, ShowsRefusalsUnchangedAndOtherFailuresAfterThePrefix) {
    struct Row {
        QByteArray answer;
        const char* error;
        bool exact;
    };
    const Row rows[] = {
        {RawHttpServer::answer(403, R"({"detail":"设备不在线"})"), "设备不在线", true},
        {RawHttpServer::answer(401, R"({"detail":null})"), "HTTP 401", true},
        {RawHttpServer::answer(502, "<html>bad gateway</html>", "text/html"), "HTTP 502", true},
        {RawHttpServer::answer(200, "[]"), "连接失败：", false},
        {RawHttpServer::answer(200, "{"), "连接失败：", false},
    };
    for (const Row& row : rows) {
        RawHttpServer server(row.answer);
        fillForm(server.base(), "123456789", "654321");
        click(item("connectButton"));
        ASSERT_TRUE(waitUntil([&] { return !state->busy(); }, 5s));
        const QString error = textOf(item("errorText"));
        EXPECT_TRUE(shown("errorText"));
        if (row.exact)
            EXPECT_EQ(error, row.error);
        else
            EXPECT_TRUE(error.startsWith(row.error) && error.size() > 5) << error.toStdString();
        EXPECT_EQ(depth(), 1);
        EXPECT_EQ(textOf(item("serverField")), server.base());
        EXPECT_EQ(textOf(item("deviceCodeField")), "123456789");
        EXPECT_EQ(textOf(item("passwordField")), "654321");
        EXPECT_EQ(textOf(item("connectButton")), "连接");
    }
}

// Back from a session: the code field has the caret with its code selected, Enter goes on to the
// password and connects from there; the field the pointer rested on when the session began shows
// no hover once the pointer is elsewhere.
TEST_F(ConnectScreenTest, AfterASessionTheCodeFieldHasTheCaretAndNoStaleHover) {
    // Hover as on a desktop (this platform has none by default); the controls read it when made.
    struct HoverEffects {
        const bool before = QGuiApplication::styleHints()->useHoverEffects();
        HoverEffects() { QGuiApplication::styleHints()->setUseHoverEffects(true); }
        ~HoverEffects() { QGuiApplication::styleHints()->setUseHoverEffects(before); }
    } hoverEffects;
    open();
    RawHttpServer server(RawHttpServer::answer(200, kSession));
    fillForm(server.base(), "123456789", "654321");
    QQuickItem* code = item("deviceCodeField");
    QQuickItem* address = item("serverField");
    QTest::mouseMove(view.get(), address->mapToScene(QPointF(address->width() / 2, address->height() / 2)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return address->property("hovered").toBool(); }, 2s));
    QTest::keyClick(view.get(), Qt::Key_Return);  // still in the password field
    ASSERT_TRUE(waitUntil([&] { return depth() == 2 && !item("pages")->property("busy").toBool(); }, 5s));

    QQuickItem* disconnect = view->rootObject()->findChild<QQuickItem*>("disconnectButton");
    ASSERT_NE(disconnect, nullptr);
    ASSERT_TRUE(waitUntil([&] { return disconnect->isVisible() && disconnect->opacity() == 1.0; }, 5s));
    click(disconnect);
    ASSERT_TRUE(waitUntil([&] { return depth() == 1 && !state->busy() && !item("pages")->property("busy").toBool(); }, 5s));
    EXPECT_TRUE(code->hasActiveFocus());
    EXPECT_EQ(code->property("selectedText").toString(), "123456789");
    EXPECT_FALSE(address->property("hovered").toBool());

    const qsizetype posts = withoutSignalling(server.requests).size();
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(item("passwordField")->hasActiveFocus());
    EXPECT_FALSE(state->busy());
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(state->busy());
    ASSERT_TRUE(waitUntil([&] { return withoutSignalling(server.requests).size() == posts + 1; }, 5s));
}

// A click on a label puts the caret in its field: the digits typed next land there.
TEST_F(ConnectScreenTest, ALabelClickFocusesItsField) {
    struct Row { const char* label; const char* field; };
    for (const Row& row : {Row{"serverLabel", "serverField"}, Row{"deviceCodeLabel", "deviceCodeField"},
                           Row{"passwordLabel", "passwordField"}}) {
        click(item(row.label));
        EXPECT_TRUE(item(row.field)->hasActiveFocus()) << row.label;
    }
    click(item("deviceCodeLabel"));
    keyClicks("42");
    EXPECT_EQ(textOf(item("deviceCodeField")), "42");
}

// Keyboard focus shows: Tab from the password field to "连接" rings the button, and Enter there
// connects.
TEST_F(ConnectScreenTest, TheFocusedButtonShowsItsRingAndTakesEnter) {
    RawHttpServer server(RawHttpServer::answer(200, kSession));
    fillForm(server.base(), "123456789", "654321");
    QQuickItem* button = item("connectButton");
    auto* ring = button->findChild<QQuickItem*>("focusRing");
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ring->isVisible());
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_TRUE(button->hasActiveFocus());
    EXPECT_TRUE(ring->isVisible());
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(state->busy());
}

// Enter twice during a slow request: one request, one session page, one signalling link.
TEST_F(ConnectScreenTest, EnterConnectsOnlyFromThePasswordFieldAndOnceWhileBusy) {
    RawHttpServer server(RawHttpServer::answer(200, kSession), 600ms);
    fillForm(server.base(), "123456789", "654321");
    click(item("serverField"));
    QTest::keyClick(view.get(), Qt::Key_Return);
    click(item("deviceCodeField"));
    QTest::keyClick(view.get(), Qt::Key_Enter);
    korvalen::test::spin(100ms);
    EXPECT_FALSE(state->busy());
    EXPECT_TRUE(server.requests.isEmpty());

    click(item("passwordField"));
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(state->busy());
    click(item("passwordField"));
    QTest::keyClick(view.get(), Qt::Key_Return);
    QTest::keyClick(view.get(), Qt::Key_Enter);
    ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 5s));
    auto links = [&] { return server.requests.size() - withoutSignalling(server.requests).size(); };
    ASSERT_TRUE(waitUntil([&] { return links() >= 1; }, 5s));
    korvalen::test::spin(1200ms);  // two answers' time: a second attempt would have ended by now
    EXPECT_EQ(depth(), 2);
    EXPECT_EQ(withoutSignalling(server.requests).size(), 1);
    EXPECT_EQ(links(), 1);
    EXPECT_TRUE(state->busy());
}

// A digit field never turns into another valid code: what does not fit is refused whole, and a
// paste keeps its start.
TEST_F(ConnectScreenTest, DigitFieldsRefuseWhatDoesNotFitAndCutAPasteFromItsStart) {
    struct Row {
        const char* field;
        const char* before;
        int selectFrom, selectTo;  // the caret alone when equal
        const char* typed;         // keys typed, or nullptr
        const char* pasted;        // clipboard pasted, or nullptr
        const char* after;
        int caret;
    };
    const Row rows[] = {
        {"deviceCodeField", "123456789", 0, 0, "0", nullptr, "123456789", 0},
        {"deviceCodeField", "123456789", 4, 4, "5", nullptr, "123456789", 4},
        {"deviceCodeField", "123456789", 9, 9, nullptr, "5", "123456789", 9},
        {"deviceCodeField", "123456789", 2, 5, "a", nullptr, "123456789", 2},
        {"deviceCodeField", "123456789", 2, 5, "0", nullptr, "1206789", 3},
        {"deviceCodeField", "1234", 2, 2, "x", nullptr, "1234", 2},
        {"deviceCodeField", "1234", 4, 4, nullptr, "567890123", "123456789", 9},
        {"deviceCodeField", "12345678", 0, 0, nullptr, "90", "912345678", 1},
        {"deviceCodeField", "", 0, 0, nullptr, "123 456 789 0", "123456789", 9},
        {"deviceCodeField", "123456789", 0, 9, nullptr, "98 76", "9876", 4},
        {"passwordField", "123456", 0, 0, "9", nullptr, "123456", 0},
        {"passwordField", "123", 3, 3, nullptr, "4-5-6-7", "123456", 6},
    };
    for (const Row& row : rows) {
        const QString label = QStringLiteral("%1 %2 [%3,%4] %5%6")
                                  .arg(row.field, row.before).arg(row.selectFrom).arg(row.selectTo)
                                  .arg(row.typed ? row.typed : "", row.pasted ? row.pasted : "");
        type(row.field, row.before);
        QQuickItem* field = item(row.field);
        QMetaObject::invokeMethod(field, "select", Q_ARG(int, row.selectFrom), Q_ARG(int, row.selectTo));
        field->setProperty("cursorPosition", row.selectTo);
        if (row.selectFrom != row.selectTo)
            QMetaObject::invokeMethod(field, "select", Q_ARG(int, row.selectFrom), Q_ARG(int, row.selectTo));
        if (row.typed) keyClicks(QString::fromLatin1(row.typed));
        if (row.pasted) {
            QGuiApplication::clipboard()->setText(QString::fromLatin1(row.pasted));
            QTest::keySequence(view.get(), QKeySequence::Paste);
        }
        EXPECT_EQ(textOf(field), row.after) << label.toStdString();
        EXPECT_EQ(field->property("cursorPosition").toInt(), row.caret) << label.toStdString();
        const QString kept = QString::fromLatin1(row.field) == "passwordField" ? state->passwordText()
                                                                               : state->deviceCodeText();
        EXPECT_EQ(kept, row.after) << label.toStdString();
    }
}

// The smallest window with the banner and an error line: nothing is cut, the fields stay where
// they are when a line arrives, and the page scrolls when the lines are longer than the window.
TEST_F(ConnectScreenTest, SmallestWindowShowsEverythingAndKeepsTheFieldsInPlace) {
    const QByteArray update =
        R"({"update_available":true,"latest_version":"0.3.0","notes":"修复若干问题，提升弱网下的画面流畅度。"})";
    RawHttpServer server(RawHttpServer::answer(200, update));
    open(server.base(), {960, 600});
    ASSERT_TRUE(waitUntil([&] { return shown("updateBanner"); }, 5s));
    korvalen::test::spin(100ms);
    auto* scroller = view->rootObject()->findChild<QObject*>("connectScroller");
    ASSERT_NE(scroller, nullptr);
    auto withinWindow = [&](const char* name) { return top(name) >= 0 && bottom(name) <= view->height(); };
    for (const char* name : {"titleText", "subtitleText", "updateBanner", "versionText"})
        EXPECT_TRUE(withinWindow(name)) << name << " " << top(name) << ".." << bottom(name);
    EXPECT_LE(bottom("subtitleText"), top("updateBanner"));
    EXPECT_LE(bottom("updateBanner"), top("serverLabel"));

    // An error line arrives below the button; nothing above it moves and it all still fits.
    click(item("deviceCodeField"));
    const std::vector<double> before = fieldTops();
    click(item("connectButton"));
    ASSERT_TRUE(shown("errorText"));
    EXPECT_EQ(fieldTops(), before);
    for (const char* name : {"titleText", "errorText", "versionText"})
        EXPECT_TRUE(withinWindow(name)) << name << " " << top(name) << ".." << bottom(name);
    EXPECT_LE(bottom("connectButton"), top("errorText"));
    EXPECT_LE(bottom("errorText"), top("versionText"));
    EXPECT_DOUBLE_EQ(scroller->property("contentY").toDouble(), 0);

    // A refusal of several lines: still in place, and the page scrolls down to the version line.
    const QString detail = QString(QStringLiteral("设备暂时无法接受新的连接，请稍后再试。")).repeated(8);
    RawHttpServer refusing(RawHttpServer::answer(403, QJsonDocument(QJsonObject{{"detail", detail}}).toJson()));
    fillForm(refusing.base(), "123456789", "654321");
    const std::vector<double> typed = fieldTops();
    click(item("connectButton"));
    ASSERT_TRUE(waitUntil([&] { return textOf(item("errorText")) == detail; }, 5s));
    korvalen::test::spin(50ms);
    EXPECT_EQ(fieldTops(), typed);
    EXPECT_GT(bottom("versionText"), view->height());
    EXPECT_TRUE(item("connectScrollBar")->isVisible());
    const double end = scroller->property("contentHeight").toDouble() - view->height();
    scroller->setProperty("contentY", end);
    korvalen::test::spin(50ms);
    EXPECT_TRUE(withinWindow("versionText")) << top("versionText") << ".." << bottom("versionText");
    EXPECT_LE(bottom("errorText"), top("versionText"));
}

// The banner arriving while the user is in the form does not push the fields away; the title is
// then above them, reached by scrolling up.
TEST_F(ConnectScreenTest, ALateBannerGrowsAboveTheFieldsInUse) {
    RawHttpServer server(RawHttpServer::answer(200, R"({"update_available":true,"latest_version":"0.3.0","notes":"修复若干问题"})"),
                         700ms);
    open(server.base(), {960, 600});
    click(item("deviceCodeField"));
    const std::vector<double> before = fieldTops();
    ASSERT_FALSE(shown("updateBanner"));
    ASSERT_TRUE(waitUntil([&] { return shown("updateBanner"); }, 5s));
    korvalen::test::spin(50ms);
    EXPECT_EQ(fieldTops(), before);
    EXPECT_LE(bottom("updateBanner"), top("serverLabel"));
    auto* scroller = view->rootObject()->findChild<QObject*>("connectScroller");
    scroller->setProperty("contentY", -scroller->property("topMargin").toDouble());
    korvalen::test::spin(50ms);
    EXPECT_GE(top("titleText"), 0);
    EXPECT_LE(bottom("versionText"), view->height());
}

// With room to spare, the column (without banner and error) stands in the middle of the window.
TEST_F(ConnectScreenTest, CentresTheColumnWhenItFits) {
    for (QSize size : {QSize(1280, 800), QSize(960, 600), QSize(1600, 1000)}) {
        view->resize(size);
        korvalen::test::spin(50ms);
        const double middle = (top("titleText") + bottom("versionText")) / 2;
        EXPECT_NEAR(middle, size.height() / 2.0, 1.0) << size.width() << "x" << size.height();
        const QQuickItem* form = item("connectForm");
        EXPECT_NEAR(form->mapToScene(QPointF(form->width() / 2, 0)).x(), size.width() / 2.0, 1.0);
    }
}

TEST_F(ConnectScreenTest, EmptyServerFieldConnectsToTheDefaultAddressAndStaysEmpty) {
    // The default address has no port, so the request goes to port 80: when this process may
    // listen there, the request must arrive; either way the attempt ends and the field stays.
    QTcpServer port80;
    const bool listening = port80.listen(QHostAddress::LocalHost, 80);
    fillForm("", "123456789", "654321");
    type("serverField", "   ");
    click(item("connectButton"));
    if (listening) {
        ASSERT_TRUE(waitUntil([&] { return port80.hasPendingConnections(); }, 5s));
        port80.close();
        ASSERT_TRUE(waitUntil([&] { return !state->busy(); }, 20s));
        EXPECT_TRUE(textOf(item("errorText")).startsWith("连接失败："));
    }
    ASSERT_TRUE(waitUntil([&] { return !state->busy() || depth() == 2; }, 20s));
    EXPECT_EQ(textOf(item("serverField")), "   ");
}

// The screen may go while it waits: for the answer, or for the session page. Nothing of it may
// be touched afterwards (the sanitizer build turns a touch into a failure).
TEST_F(ConnectScreenTest, OutlivesNothingWhenTheScreenGoesWhileWaiting) {
    RawHttpServer slow(RawHttpServer::answer(200, kSession), 400ms);
    fillForm(slow.base(), "123456789", "654321");
    click(item("connectButton"));
    ASSERT_TRUE(state->busy());
    view.reset();
    korvalen::test::spin(800ms);  // the answer arrives for a screen that is gone
    EXPECT_EQ(slow.requests.size(), 1);

    open();
    RawHttpServer quick(RawHttpServer::answer(200, kSession));
    fillForm(quick.base(), "123456789", "654321");
    click(item("connectButton"));
    ASSERT_TRUE(waitUntil([&] { return depth() == 2; }, 5s));
    view.reset();  // the session page goes with the stack, and the wait for it ends
    korvalen::test::spin(300ms);
}

// The update check runs once after the first frame, against the server field as it stands then.
TEST_F(ConnectScreenTest, AnnouncesANewerVersionAndOffersItsDownload) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString opened = bin.filePath("opened");
    QFile script(bin.filePath(platform::SystemOpen::program()));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n").toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + path);
    const korvalen::test::OpenedUrls desktop(opened);  // where Linux hands the address over
    auto openedUrls = [&] {
        QFile file(opened);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };

    struct Row {
        int status;
        QByteArray body;
        const char* title;    // nullptr: no banner
        const char* notes;
        const char* download; // what the download button hands over, "" for nothing
    };
    const Row rows[] = {
        {200, R"({"update_available":true,"latest_version":"0.3.0","notes":"修复若干问题","download_url":"/dl/client.dmg"})",
         "发现新版本 v0.3.0（当前 v0.2.8）", "修复若干问题", "BASE/dl/client.dmg\n"},
        {200, R"({"update_available":true,"download_url":"https://dl.example/c.dmg","size":"big"})",
         "发现新版本 v（当前 v0.2.8）", nullptr, "https://dl.example/c.dmg\n"},
        {200, R"({"update_available":true,"latest_version":"0.3.0","download_url":""})",
         "发现新版本 v0.3.0（当前 v0.2.8）", nullptr, ""},
        {200, R"({"update_available":true,"latest_version":"9","download_url":"file:///etc/passwd"})",
         "发现新版本 v9（当前 v0.2.8）", nullptr, ""},
        {200, R"({"update_available":"true","latest_version":"0.3.0"})", nullptr, nullptr, ""},
        {200, R"({"update_available":false,"latest_version":"0.3.0"})", nullptr, nullptr, ""},
        {500, R"({"update_available":true,"latest_version":"0.3.0"})", nullptr, nullptr, ""},
    };
    for (const Row& row : rows) {
        QFile::remove(opened);
        RawHttpServer server(RawHttpServer::answer(row.status, row.body));
        open(server.base());
        ASSERT_TRUE(waitUntil([&] { return !server.requests.isEmpty(); }, 5s)) << row.body.toStdString();
        EXPECT_TRUE(server.requests[0].startsWith("GET /api/update/check?platform=macos-x64&version=0.2.8 HTTP/1.1\r\n"))
            << server.requests[0].toStdString();
        if (!row.title) {
            korvalen::test::spin(300ms);
            EXPECT_FALSE(shown("updateBanner")) << row.body.toStdString();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return shown("updateBanner"); }, 5s)) << row.body.toStdString();
        EXPECT_EQ(textOf(item("updateTitleText")), QString::fromUtf8(row.title));
        EXPECT_EQ(shown("updateNotesText"), row.notes != nullptr);
        if (row.notes) EXPECT_EQ(textOf(item("updateNotesText")), QString::fromUtf8(row.notes));

        click(item("downloadButton"));
        const QString expected = QString::fromUtf8(row.download).replace("BASE", server.base());
        if (expected.isEmpty()) {
            korvalen::test::spin(300ms);
            EXPECT_EQ(openedUrls(), "");
        } else {
            EXPECT_TRUE(waitUntil([&] { return openedUrls() == expected; }, 5s)) << openedUrls().toStdString();
        }
        EXPECT_TRUE(shown("updateBanner"));  // the download leaves the banner in place
        click(item("laterButton"));
        EXPECT_FALSE(shown("updateBanner"));
    }
    qputenv("PATH", path);

    // One check per run: a later connect attempt against the same server asks nothing more.
    RawHttpServer server(RawHttpServer::answer(200, R"({"update_available":true,"latest_version":"1"})"));
    open(server.base());
    ASSERT_TRUE(waitUntil([&] { return shown("updateBanner"); }, 5s));
    fillForm(server.base(), "123456789", "654321");
    click(item("connectButton"));
    ASSERT_TRUE(waitUntil([&] { return withoutSignalling(server.requests).size() == 2 && depth() == 2; }, 5s));
    korvalen::test::spin(300ms);
    EXPECT_EQ(withoutSignalling(server.requests).size(), 2);
    EXPECT_TRUE(withoutSignalling(server.requests)[1].startsWith("POST /api/sessions"));
}
