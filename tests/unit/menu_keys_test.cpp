// While a session is shown the menu bar gives up its key equivalents (Cmd+Q, Cmd+H, ...), so
// those keys reach the session like the others, and gets them back after. On macOS against
// Qt's real application menu (the cocoa platform); on Linux, which has none, only the count.
#include "platform/menu_keys.h"
#include "support/async.h"

#include <gtest/gtest.h>

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>

#include <algorithm>
#include <string>
#include <vector>
#endif

using korvalen::platform::MenuKeys;

#ifdef __APPLE__
namespace {

template <typename Result = id, typename... Arguments>
Result send(id receiver, const char* selector, Arguments... arguments) {
    return reinterpret_cast<Result (*)(id, SEL, Arguments...)>(objc_msgSend)(receiver, sel_registerName(selector),
                                                                              arguments...);
}

// Every key equivalent of the main menu, as "key/modifiers".
void collect(id menu, std::vector<std::string>& keys) {
    for (long i = 0; i < send<long>(menu, "numberOfItems"); ++i) {
        id item = send(menu, "itemAtIndex:", i);
        if (const char* key = send<const char*>(send(item, "keyEquivalent"), "UTF8String"); key && *key)
            keys.push_back(std::string(key) + "/" + std::to_string(send<unsigned long>(item, "keyEquivalentModifierMask")));
        if (id submenu = send(item, "submenu")) collect(submenu, keys);
    }
}
std::vector<std::string> menuKeys() {
    id application = send(reinterpret_cast<id>(objc_getClass("NSApplication")), "sharedApplication");
    std::vector<std::string> keys;
    if (id menu = send(application, "mainMenu")) collect(menu, keys);
    return keys;
}

}  // namespace
#endif

TEST(MenuKeys, TakenAwayWhileHeldAndGivenBackByTheLastHold) {
#ifdef __APPLE__
    // Qt sets its menu up once AppKit has finished launching, in the event loop.
    using namespace std::chrono_literals;
    ASSERT_TRUE(korvalen::test::waitUntil([] { return !menuKeys().empty(); }, 5s)) << "no application menu";
    const std::vector<std::string> before = menuKeys();
    // Qt's application menu: Quit on Cmd+Q (NSEventModifierFlagCommand = 1 << 20).
    ASSERT_NE(std::find(before.begin(), before.end(), "q/1048576"), before.end());
#endif
    EXPECT_FALSE(MenuKeys::held());
    {
        MenuKeys::Hold session;
        EXPECT_TRUE(MenuKeys::held());
#ifdef __APPLE__
        EXPECT_TRUE(menuKeys().empty());
#endif
        {
            MenuKeys::Hold second;  // a second page never gives them back early
        }
        EXPECT_TRUE(MenuKeys::held());
#ifdef __APPLE__
        EXPECT_TRUE(menuKeys().empty());
#endif
    }
    EXPECT_FALSE(MenuKeys::held());
#ifdef __APPLE__
    EXPECT_EQ(menuKeys(), before);
#endif
}
