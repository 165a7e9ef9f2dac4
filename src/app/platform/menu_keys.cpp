#include "platform/menu_keys.h"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>

#include <vector>
#endif

namespace korvalen::platform {

namespace {

int holds = 0;

#ifdef __APPLE__
// Objective-C messages from C++, typed per call (NSInteger and NSUInteger are long on x86_64).
template <typename Result = id, typename... Arguments>
Result send(id receiver, const char* selector, Arguments... arguments) {
    return reinterpret_cast<Result (*)(id, SEL, Arguments...)>(objc_msgSend)(receiver, sel_registerName(selector),
                                                                              arguments...);
}
id classNamed(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

struct TakenKey {
    id item;  // retained
    id key;   // retained copy of its key equivalent
    unsigned long modifiers;
};
std::vector<TakenKey> taken;

void takeKeys(id menu, id none) {
    const long count = send<long>(menu, "numberOfItems");
    for (long i = 0; i < count; ++i) {
        id item = send(menu, "itemAtIndex:", i);
        if (!item) continue;
        id key = send(item, "keyEquivalent");
        if (key && send<unsigned long>(key, "length") > 0) {
            taken.push_back({send(item, "retain"), send(key, "copy"), send<unsigned long>(item, "keyEquivalentModifierMask")});
            send<void>(item, "setKeyEquivalent:", none);
        }
        if (id submenu = send(item, "submenu")) takeKeys(submenu, none);
    }
}

void takeAway() {
    id application = classNamed("NSApplication") ? send(classNamed("NSApplication"), "sharedApplication") : nullptr;
    id menu = application ? send(application, "mainMenu") : nullptr;
    if (menu) takeKeys(menu, send(classNamed("NSString"), "string"));
}

void giveBack() {
    for (const TakenKey& t : taken) {
        send<void>(t.item, "setKeyEquivalent:", t.key);
        send<void>(t.item, "setKeyEquivalentModifierMask:", t.modifiers);
        send<void>(t.key, "release");
        send<void>(t.item, "release");
    }
    taken.clear();
}
#else
void takeAway() {}
void giveBack() {}
#endif

}  // namespace

MenuKeys::Hold::Hold() {
    if (holds++ == 0) takeAway();
}

MenuKeys::Hold::~Hold() {
    if (--holds == 0) giveBack();
}

bool MenuKeys::held() { return holds > 0; }

}  // namespace korvalen::platform
