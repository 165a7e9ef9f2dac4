// Pointer mapping, move spacing, buttons, the key tables, labels and modifier state.
#include "input/js_keyboard.h"
#include "input/key_label.h"
#include "input/physical_key.h"
#include "input/pointer_mapping.h"
#include "platform/clock.h"
#include "services/control_messages.h"

#include <QKeyEvent>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvalen;

namespace {

std::string moveText(std::optional<QPointF> point) {
    return point ? ControlMessages::encode(ControlMessages::move(point->x(), point->y())).toStdString()
                 : "none";
}

}  // namespace

TEST(NormalizePoint, InvertsTheContainFitAndClampsToThePicture) {
    struct Case { QSizeF view; double vw, vh; QPointF at; const char* expected; };
    const Case cases[] = {
        // 1920x1080 in 1000x800: drawn 1000 x 562.5 at a top offset of 118.75.
        {{1000, 800}, 1920, 1080, {500, 118.75}, R"({"t":"m","x":0.5,"y":0.0})"},
        {{1000, 800}, 1920, 1080, {500, 10}, R"({"t":"m","x":0.5,"y":0.0})"},
        {{1000, 800}, 1920, 1080, {500, 790}, R"({"t":"m","x":0.5,"y":1.0})"},
        {{1000, 800}, 1920, 1080, {0, 118.75}, R"({"t":"m","x":0.0,"y":0.0})"},
        {{1000, 800}, 1920, 1080, {1000, 681.25}, R"({"t":"m","x":1.0,"y":1.0})"},
        {{1000, 800}, 1920, 1080, {-40, 2000}, R"({"t":"m","x":0.0,"y":1.0})"},
        {{1000, 800}, 1920, 1080, {250, 400}, R"({"t":"m","x":0.25,"y":0.5})"},
        // A square picture in a wide area: bars left and right, 100 px each.
        {{1000, 800}, 800, 800, {100, 400}, R"({"t":"m","x":0.0,"y":0.5})"},
        {{1000, 800}, 800, 800, {40, 0}, R"({"t":"m","x":0.0,"y":0.0})"},
        {{1000, 800}, 800, 800, {960, 800}, R"({"t":"m","x":1.0,"y":1.0})"},
        {{1000, 800}, 800, 800, {300, 200}, R"({"t":"m","x":0.25,"y":0.25})"},
        // Rounded to 5 decimals and written in that short form.
        {{1920, 1080}, 1920, 1080, {791.7, 540}, R"({"t":"m","x":0.41234,"y":0.5})"},
        {{3, 3}, 3, 3, {1, 2}, R"({"t":"m","x":0.33333,"y":0.66667})"},
        {{10, 10}, 10, 10, {3, 1}, R"({"t":"m","x":0.3,"y":0.1})"},
        // Video sizes count as whole numbers.
        {{1000, 800}, 1920.9, 1080.9, {500, 118.75}, R"({"t":"m","x":0.5,"y":0.0})"},
        // Nothing before the first layout or the first frame.
        {{0, 0}, 1920, 1080, {1, 1}, "none"},
        {{1000, 0}, 1920, 1080, {1, 1}, "none"},
        {{1000, 800}, 0, 0, {1, 1}, "none"},
        {{1000, 800}, 1920, 0.9, {1, 1}, "none"},
        {{1000, 800}, -1920, 1080, {1, 1}, "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moveText(normalizePoint(c.view, c.vw, c.vh, c.at)), c.expected)
            << c.view.width() << "x" << c.view.height() << " video " << c.vw << "x" << c.vh
            << " at " << c.at.x() << "," << c.at.y();
}

TEST(MoveSpacing, SendsAtMostOneMoveEvery8Milliseconds) {
    const qint64 opened = platform::steadyMicros();
    qint64 lastMoveAt = 0;  // never
    std::vector<int> sentAt;
    for (int ms : {0, 5, 9, 14, 18}) {
        const qint64 now = opened + ms * 1000;
        if (!moveIntervalElapsed(lastMoveAt, now)) continue;
        lastMoveAt = now;
        sentAt.push_back(ms);
    }
    EXPECT_EQ(sentAt, (std::vector<int>{0, 9, 18}));

    EXPECT_FALSE(moveIntervalElapsed(1'000'000, 1'007'999));
    EXPECT_TRUE(moveIntervalElapsed(1'000'000, 1'008'000));
    EXPECT_FALSE(moveIntervalElapsed(1'000'000, 990'000));  // a clock that went back
    EXPECT_GE(platform::steadyMicros(), opened);
}

// Plain moves against the last move actually sent: the 8 ms, and no second move to the point of
// the last one (a hover re-delivered with each video frame), but a return to an earlier point is.
TEST(MoveSpacing, APlainMoveGoesWhereTheLastSentMoveDidNot) {
    struct Step { int ms; QPointF at; bool force; bool sent; };
    const QPointF p(0.25, 0.5), q(0.75, 0.5);
    const Step steps[] = {
        {0, p, false, true},     // the first move after the screen opens
        {20, p, false, false},   // the same point again: a re-delivered hover
        {40, p, false, false},
        {41, q, true, true},     // press at Q: forced
        {42, q, false, false},
        {60, q, true, true},     // release at Q: forced
        {61, p, false, false},   // back at P, but within 8 ms of the release's move
        {70, p, false, true},    // ...and once the 8 ms have passed
        {90, p, false, false},
        {95, p, true, true},     // a forced move goes also to the same point
        {200, {0.25001, 0.5}, false, true},
    };
    const qint64 opened = platform::steadyMicros();
    qint64 lastMoveAt = 0;
    std::optional<QPointF> lastPoint;
    for (const Step& s : steps) {
        const qint64 now = opened + s.ms * 1000;
        const bool due = s.force || plainMoveDue(lastMoveAt, lastPoint, s.at, now);
        EXPECT_EQ(due, s.sent) << s.ms << " ms";
        if (!due) continue;
        lastMoveAt = now;
        lastPoint = s.at;
    }
}

TEST(RemoteButton, FirstMatchOfPrimarySecondaryMiddle) {
    struct Case { Qt::MouseButtons mask; std::optional<int> expected; };
    const Case cases[] = {
        {Qt::LeftButton, 0},
        {Qt::LeftButton | Qt::RightButton, 0},
        {Qt::RightButton, 2},
        {Qt::RightButton | Qt::MiddleButton, 2},
        {Qt::MiddleButton, 1},
        {Qt::MiddleButton | Qt::BackButton, 1},
        {Qt::BackButton, std::nullopt},
        {Qt::ForwardButton | Qt::ExtraButton4, std::nullopt},
        {Qt::NoButton, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(remoteButtonFromMask(c.mask), c.expected) << c.mask.toInt();
}

TEST(JsKeyboard, CodesOfTheUsageRangesAndGaps) {
    struct Case { quint32 usage; const char* code; };
    const Case cases[] = {
        {0, ""},           {3, ""},          {4, "KeyA"},        {17, "KeyN"},
        {29, "KeyZ"},      {30, "Digit1"},   {38, "Digit9"},     {39, "Digit0"},
        {40, "Enter"},     {44, "Space"},    {49, "Backslash"},  {50, ""},
        {51, "Semicolon"}, {57, "CapsLock"}, {68, "F11"},        {70, "PrintScreen"},
        {79, "ArrowRight"}, {82, "ArrowUp"}, {83, ""},           {89, ""},
        {0x65, ""},        {0x68, ""},       {0x87, ""},         {223, ""},
        {224, "ControlLeft"}, {227, "MetaLeft"}, {229, "ShiftRight"}, {231, "MetaRight"},
        {232, ""},         {0xFFFF, ""},
        // Only the usage id counts.
        {0x00070004, "KeyA"}, {0x000C0029, "Escape"}, {0xFFFF00E1, "ShiftLeft"}, {0x00070053, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(jsCodeFromHidUsage(c.usage).toStdString(), c.code) << c.usage;
}

TEST(PhysicalKey, X11KeycodesGiveTheirKeyboardUsage) {
    struct Case { quint32 keycode; quint32 usage; };
    const Case cases[] = {
        {38, 0x00070004},  // a
        {9, 0x00070029},   // Escape
        {95, 0x00070044},  // F11
        {50, 0x000700E1},  // Shift_L
        {62, 0x000700E5},  // Shift_R
        {37, 0x000700E0},  // Control_L
        {105, 0x000700E4}, // Control_R
        {64, 0x000700E2},  // Alt_L
        {108, 0x000700E6}, // Alt_R / ISO_Level3_Shift
        {133, 0x000700E3}, // Super_L
        {134, 0x000700E7}, // Super_R
        {87, 0x00070059},  // KP_1
        {90, 0x00070062},  // KP_0
        {77, 0x00070053},  // Num_Lock
        {104, 0x00070058}, // KP_Enter
        {111, 0x00070052}, // Up
        {113, 0x00070050}, // Left
        {110, 0x0007004A}, // Home
        {119, 0x0007004C}, // Delete
        {107, 0x00070046}, // Print
        {127, 0x00070048}, // Pause
        {135, 0x00070065}, // Menu
        {94, 0x00070064},  // less/greater beside Shift_L (ISO)
        {191, 0x00070068}, // F13
        {202, 0x00070073}, // F24
        {97, 0x00070087},  // Ro
        {132, 0x00070089}, // Yen
        {100, 0x0007008A}, // Henkan
        {49, 0x00070035},  // grave
        {51, 0x00070031},  // backslash
        {0, 0}, {7, 0}, {8, 0}, {92, 0}, {255, 0}, {100000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(hidUsageFromXkbKeycode(c.keycode), c.usage) << c.keycode;

    // The letter and digit rows of a PC keyboard, keycode by keycode.
    struct Row { quint32 first; const char* keys; };
    for (const Row& row : {Row{10, "1234567890"}, Row{24, "QWERTYUIOP"}, Row{38, "ASDFGHJKL"},
                           Row{52, "ZXCVBNM"}}) {
        for (int i = 0; row.keys[i]; ++i) {
            const QChar key = QLatin1Char(row.keys[i]);
            const QString expected = key.isDigit() ? "Digit" + QString(key) : "Key" + QString(key);
            EXPECT_EQ(jsCodeFromHidUsage(hidUsageFromXkbKeycode(row.first + i)), expected) << row.first + i;
        }
    }
}

TEST(PhysicalKey, MacVirtualKeysGiveTheirKeyboardUsage) {
    struct Case { quint32 vk; quint32 usage; };
    const Case cases[] = {
        {0x00, 0x00070004}, // A: 0 is a key, not "none"
        {0x01, 0x00070016}, // S
        {0x06, 0x0007001D}, // Z
        {0x0C, 0x00070014}, // Q
        {0x12, 0x0007001E}, // 1
        {0x1D, 0x00070027}, // 0
        {0x24, 0x00070028}, // Return
        {0x30, 0x0007002B}, // Tab
        {0x31, 0x0007002C}, // Space
        {0x33, 0x0007002A}, // Delete (backspace)
        {0x35, 0x00070029}, // Escape
        {0x75, 0x0007004C}, // Forward delete
        {0x67, 0x00070044}, // F11
        {0x7A, 0x0007003A}, // F1
        {0x7B, 0x00070050}, // Left arrow
        {0x7E, 0x00070052}, // Up arrow
        {0x3B, 0x000700E0}, // Control
        {0x38, 0x000700E1}, // Shift
        {0x3A, 0x000700E2}, // Option
        {0x37, 0x000700E3}, // Command
        {0x36, 0x000700E7}, // Right Command
        {0x3E, 0x000700E4}, // Right Control
        {0x53, 0x00070059}, // Keypad 1
        {0x4C, 0x00070058}, // Keypad Enter
        {0x0A, 0x00070064}, // ISO section
        {0x5D, 0x00070089}, // JIS Yen
        {0x3F, 0},          // fn has no keyboard usage
        {0x34, 0}, {0x80, 0}, {0xFFFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(hidUsageFromMacVirtualKey(c.vk), c.usage) << c.vk;
}

TEST(PhysicalKey, EveryCodedUsageIsReachableAndNoTwoKeysShareOne) {
    std::vector<int> x11Count(0x10000), macCount(0x10000);
    for (quint32 k = 0; k < 0x10000; ++k) {
        if (const quint32 u = hidUsageFromXkbKeycode(k)) {
            EXPECT_EQ(u >> 16, 0x07u) << k;
            ++x11Count[u & 0xFFFF];
        }
        if (const quint32 u = hidUsageFromMacVirtualKey(k)) {
            EXPECT_EQ(u >> 16, 0x07u) << k;
            ++macCount[u & 0xFFFF];
        }
    }
    for (quint32 u = 0; u < 0x10000; ++u) {
        EXPECT_LE(x11Count[u], 1) << u;
        EXPECT_LE(macCount[u], 1) << u;
        if (jsCodeFromHidUsage(u).isEmpty()) continue;
        EXPECT_EQ(x11Count[u], 1) << jsCodeFromHidUsage(u).toStdString();
        // Apple keyboards have no Print Screen, Scroll Lock or Pause.
        if (u != 0x46 && u != 0x47 && u != 0x48) EXPECT_EQ(macCount[u], 1) << jsCodeFromHidUsage(u).toStdString();
    }
    // The keypad has usages, though no code.
    for (quint32 u = 0x53; u <= 0x63; ++u) {
        EXPECT_EQ(x11Count[u], 1) << u;
        EXPECT_EQ(macCount[u], 1) << u;
    }
}

TEST(PhysicalKey, KeyEventsUseTheNativeCodeOfThePlatform) {
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
    QKeyEvent synthetic(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");  // as QTest makes them
#if defined(Q_OS_LINUX)
    EXPECT_EQ(hidUsageFromKeyEvent(a), 0x00070004u);
    EXPECT_EQ(hidUsageFromKeyEvent(synthetic), 0u);
#elif defined(Q_OS_MACOS)
    QKeyEvent macA(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, 0x00, 0, "a");
    EXPECT_EQ(hidUsageFromKeyEvent(macA), 0x00070004u);
#endif
}

TEST(KeyLabel, CharactersInUpperCaseOtherwiseReadableNames) {
    struct Case { int key; Qt::KeyboardModifiers mods; QString text; QString label; };
    const Case cases[] = {
        {Qt::Key_A, Qt::NoModifier, "a", "A"},
        {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
        {Qt::Key_A, Qt::ControlModifier, QString(QChar(1)), "A"},
        {Qt::Key_Exclam, Qt::ShiftModifier, "!", "!"},
        {Qt::Key_1, Qt::KeypadModifier, "1", "1"},
        {Qt::Key_Space, Qt::NoModifier, " ", " "},
        {0x0444, Qt::NoModifier, QString::fromUtf8("ф"), QString::fromUtf8("Ф")},
        {Qt::Key_ssharp, Qt::NoModifier, QString::fromUtf8("ß"), QString::fromUtf8("ß")},
        {Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8("é"), QString::fromUtf8("É")},
        {Qt::Key_Escape, Qt::NoModifier, QString(QChar(27)), "Escape"},
        {Qt::Key_Return, Qt::NoModifier, "\r", "Enter"},
        {Qt::Key_Enter, Qt::KeypadModifier, "\r", "Enter"},
        {Qt::Key_Tab, Qt::NoModifier, "\t", "Tab"},
        {Qt::Key_Backspace, Qt::NoModifier, "\b", "Backspace"},
        {Qt::Key_F11, Qt::NoModifier, "", "F11"},
        {Qt::Key_F24, Qt::NoModifier, "", "F24"},
        {Qt::Key_Shift, Qt::ShiftModifier, "", "Shift"},
        {Qt::Key_Control, Qt::ControlModifier, "", "Control"},
        {Qt::Key_Alt, Qt::AltModifier, "", "Alt"},
        {Qt::Key_Meta, Qt::MetaModifier, "", "Meta"},
        {Qt::Key_Left, Qt::NoModifier, "", "ArrowLeft"},
        {Qt::Key_End, Qt::KeypadModifier, "", "End"},  // keypad 1 with Num Lock off
        {Qt::Key_Menu, Qt::NoModifier, "", "ContextMenu"},
        {Qt::Key_VolumeUp, Qt::NoModifier, "", "Volume Up"},
        {Qt::Key_unknown, Qt::NoModifier, "", ""},
        {0, Qt::NoModifier, "", ""},
    };
    for (const Case& c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.key, c.mods, c.text);
        EXPECT_EQ(keyLabel(event), c.label) << c.key;
    }
}

TEST(KeyModifiers, StateWithThisEventApplied) {
    struct Case { QEvent::Type type; int key; Qt::KeyboardModifiers mods; bool ctrl, shift, alt, meta;
                  bool autoRepeat = false; };
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    const Case cases[] = {
        {press, Qt::Key_A, Qt::NoModifier, false, false, false, false},
        {press, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, true, true, false, false},
        {press, Qt::Key_A, Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier, false, false, true, true},
        // The modifier's own event, whether the platform reported the state before or after it.
        {press, Qt::Key_Shift, Qt::ShiftModifier, false, true, false, false},
        {press, Qt::Key_Shift, Qt::NoModifier, false, true, false, false},
        {release, Qt::Key_Shift, Qt::ShiftModifier, false, false, false, false},
        {release, Qt::Key_Shift, Qt::NoModifier, false, false, false, false},
        {press, Qt::Key_Control, Qt::MetaModifier, true, false, false, true},
        {release, Qt::Key_Control, Qt::ControlModifier | Qt::AltModifier, false, false, true, false},
        {press, Qt::Key_Alt, Qt::NoModifier, false, false, true, false},
        {release, Qt::Key_Meta, Qt::MetaModifier, false, false, false, false},
        {press, Qt::Key_Super_L, Qt::NoModifier, false, false, false, true},
        {release, Qt::Key_A, Qt::ShiftModifier, false, true, false, false},
        // The release half of an auto-repeat pair leaves the key held.
        {release, Qt::Key_Shift, Qt::NoModifier, false, true, false, false, true},
        {press, Qt::Key_Shift, Qt::NoModifier, false, true, false, false, true},
    };
    for (const Case& c : cases) {
        const QKeyEvent event(c.type, c.key, c.mods, QString(), c.autoRepeat);
        const KeyModifierState s = modifierStateOf(event);
        EXPECT_EQ((std::vector<bool>{s.ctrl, s.shift, s.alt, s.meta}),
                  (std::vector<bool>{c.ctrl, c.shift, c.alt, c.meta}))
            << c.key << (c.type == press ? " press" : " release");
    }
}

TEST(KeyLabel, TheTwoLocalKeys) {
    const QKeyEvent f11(QEvent::KeyPress, Qt::Key_F11, Qt::NoModifier);
    const QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(QChar(27)));
    const QKeyEvent f12(QEvent::KeyPress, Qt::Key_F12, Qt::NoModifier);
    EXPECT_TRUE(isKeyF11(f11));
    EXPECT_FALSE(isKeyF11(escape));
    EXPECT_FALSE(isKeyF11(f12));
    EXPECT_TRUE(isKeyEscape(escape));
    EXPECT_FALSE(isKeyEscape(f11));
}
