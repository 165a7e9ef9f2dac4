#include "support/loopback_namespace.h"

#include <cstdlib>
#include <fstream>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvalen::test {

namespace {

}  // namespace

// The interfaces of this process's own network namespace (sysfs may show another one's).
bool LoopbackNamespace::only() {
    bool only = true;
    if (struct if_nameindex* names = if_nameindex()) {
        for (auto* n = names; n->if_index != 0; ++n) only = only && std::string(n->if_name) == "lo";
        if_freenameindex(names);
    }
    return only;
}

namespace {

// Starts this program again, with the same arguments, in a new network namespace with lo up;
// returns only when that cannot be done.
void restartInNewNamespace() {
    std::vector<std::string> args = {"unshare", "--net", "bash", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    args.emplace_back(path, size_t(n));
    std::ifstream cmdline("/proc/self/cmdline");
    std::string arg;
    bool first = true;
    while (std::getline(cmdline, arg, '\0')) {
        if (!first) args.push_back(arg);
        first = false;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("unshare", argv.data());
}

}  // namespace

bool LoopbackNamespace::enter() {
    if (only()) return true;
    // Once moved (the marker is set), never again: a namespace that still shows more is reported.
    if (geteuid() != 0 || std::getenv("KORVALEN_IN_NETNS")) return false;
    setenv("KORVALEN_IN_NETNS", "1", 1);
    restartInNewNamespace();
    return false;  // no unshare
}

bool LoopbackNamespace::enterPrivate() {
    if (std::getenv("KORVALEN_PRIVATE_NETNS")) return only();
    if (geteuid() != 0) return enter();
    setenv("KORVALEN_PRIVATE_NETNS", "1", 1);
    setenv("KORVALEN_IN_NETNS", "1", 1);
    restartInNewNamespace();
    return enter();  // no unshare
}

}  // namespace korvalen::test
