// Watches a running program's window from outside, as the user would feel it: how late its UI
// thread answers, and when keys typed into it were typed. Every 20 ms it sends the window a
// _NET_WM_PING (Qt answers it on the UI thread, while handling the X events, so the round trip is
// how late that thread is: 0.1-0.3 ms on an idle Xvfb); every 100 ms a press and release of the
// next letter (a-z in turn, so that each key can be matched to its arrival at the agent); every
// 100 ms the process's resident memory and threads. Prints one JSON object a line, times in
// milliseconds since the epoch (this machine's clock, as the agent's log):
//   {"ping":T,"rtt":MS}   {"key":"KeyQ","at":T}   {"at":T,"rss_kb":N,"threads":N}
//   window_probe WINDOW PID SECONDS
// WINDOW is the X window id (xdotool search), PID the program's process.
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

double wallMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return result;
}

long statusValue(int pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The letters of a US keyboard by X key code (Xvfb's default map), in the order they are typed.
struct Letter {
    uint8_t keycode;
    char name;
};
constexpr Letter kLetters[] = {{24, 'Q'}, {25, 'W'}, {26, 'E'}, {27, 'R'}, {28, 'T'}, {29, 'Y'}, {30, 'U'},
                               {31, 'I'}, {32, 'O'}, {33, 'P'}, {38, 'A'}, {39, 'S'}, {40, 'D'}, {41, 'F'},
                               {42, 'G'}, {43, 'H'}, {44, 'J'}, {45, 'K'}, {46, 'L'}, {52, 'Z'}, {53, 'X'},
                               {54, 'C'}, {55, 'V'}, {56, 'B'}, {57, 'N'}, {58, 'M'}};
constexpr uint32_t kPingMark = 0x4b565052;  // in the ping's last word: ours, not the window manager's

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: window_probe WINDOW PID SECONDS\n");
        return 2;
    }
    const xcb_window_t window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    const int pid = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "window_probe: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The answer to a ping goes to the root window, to whoever selected its structure events.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), ping = atom(c, "_NET_WM_PING");
    xcb_flush(c);

    const double start = wallMs(), end = start + seconds * 1000;
    double nextPing = start, nextKey = start, nextSample = start;
    uint32_t pingSeq = 0, keyTime = 1;
    size_t letter = 0;
    std::map<uint32_t, double> pending;  // ping number → sent at
    while (wallMs() < end) {
        const double now = wallMs();
        if (now >= nextPing) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = protocols;
            event.data.data32[0] = ping;
            event.data.data32[1] = ++pingSeq;
            event.data.data32[2] = window;
            event.data.data32[4] = kPingMark;
            xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
            pending[pingSeq] = now;
            nextPing += 20;
        }
        if (now >= nextKey) {
            const Letter& l = kLetters[letter++ % std::size(kLetters)];
            for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
                xcb_key_press_event_t key{};
                key.response_type = type;
                key.detail = l.keycode;
                key.time = keyTime++;
                key.root = screen->root;
                key.event = window;
                key.same_screen = 1;
                xcb_send_event(c, 1, window, type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                               reinterpret_cast<const char*>(&key));
            }
            std::printf("{\"key\":\"Key%c\",\"at\":%.3f}\n", l.name, now);
            nextKey += 100;
        }
        if (now >= nextSample) {
            std::printf("{\"at\":%.3f,\"rss_kb\":%ld,\"threads\":%ld}\n", now, statusValue(pid, "VmRSS:"),
                        statusValue(pid, "Threads:"));
            nextSample += 100;
        }
        xcb_flush(c);
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* reply = reinterpret_cast<xcb_client_message_event_t*>(e);
                const auto it = pending.find(reply->data.data32[1]);
                if (reply->data.data32[0] == ping && reply->data.data32[4] == kPingMark && it != pending.end()) {
                    std::printf("{\"ping\":%.3f,\"rtt\":%.3f}\n", it->second, wallMs() - it->second);
                    pending.erase(it);
                }
            }
            std::free(e);
        }
        if (xcb_connection_has_error(c)) break;
        std::fflush(stdout);
        const double wake = std::min({nextPing, nextKey, nextSample, end});
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        const int wait = int(wake - wallMs());
        if (wait > 0) poll(&fd, 1, wait);
    }
    // Pings never answered: as late as the run was long from them.
    for (const auto& [seq, sentAt] : pending) std::printf("{\"ping\":%.3f,\"rtt\":null}\n", sentAt);
    xcb_disconnect(c);
    return 0;
}
