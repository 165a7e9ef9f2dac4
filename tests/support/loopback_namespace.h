#pragma once
// Peer connections may only see the loopback interface. A test program that opens them calls
// this before main (from a namespace-scope initializer), so that started by hand it moves itself
// into a fresh network namespace whose one interface is lo.

namespace korvalen::test {

class LoopbackNamespace {
public:
    // As root outside a loopback-only namespace: starts this program again, with the same
    // arguments, inside a new one (and does not return). Otherwise, or when that cannot be done
    // (no unshare), returns whether this process's namespace has only the loopback interface.
    static bool enter();
    // For programs that change the namespace's packet filter (loss tests): always a namespace of
    // their own, so that programs run side by side in one (as ctest -j does) never see each other's
    // rules. Returns whether this process's namespace has only the loopback interface.
    static bool enterPrivate();
    // Whether this process's network namespace has only the loopback interface: the only place
    // where a test or a benchmark may open a peer connection.
    static bool only();
};

}  // namespace korvalen::test
