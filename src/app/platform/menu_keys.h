#pragma once
// The menu bar's key equivalents, taken away while a remote session is shown. macOS gives a
// Command key to the menu bar before the window, so Qt's default application menu would quit on
// Cmd+Q and hide on Cmd+H in the middle of a session instead of sending them to the agent, like
// every key but F11 and Escape. While a Hold lives, every item of the main menu has no key
// equivalent (Cmd+Q, Cmd+H, Cmd+Opt+H, Cmd+,), so those presses reach the window as plain keys;
// the menu's items still work with the mouse, and closing the window still quits. What macOS
// itself takes before any application (Cmd+Tab, Cmd+Space, Mission Control) it keeps.
// Linux has no application menu: there a Hold only counts.
//
// UI thread only (AppKit's menus belong to the main thread).

namespace korvalen::platform {

class MenuKeys {
public:
    class Hold {
    public:
        Hold();   // the first one takes the key equivalents away
        ~Hold();  // the last one gives them back, to the items that still exist
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    static bool held();  // whether a Hold lives
};

}  // namespace korvalen::platform
