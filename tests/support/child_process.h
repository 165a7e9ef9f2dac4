#pragma once
// The processes a test or a benchmark starts (the test server, Xvfb, openbox, a TURN server) end
// with it however it ends: an exit handler or a destructor does not run when the program is
// killed, aborts or fails an assertion under the sanitizers, and one killed test left an Xvfb,
// an openbox, the test server and its agent running in the namespace.

#include <QProcess>

#include <sys/types.h>

namespace korvalen::test {

class ChildProcess {
public:
    // In a child made with fork(), before exec: the kernel sends it `signal` when `parent` ends
    // (PR_SET_PDEATHSIG; strictly, when the thread that forked ends: every start here is on the
    // main thread). A parent gone already ends the child at once.
    static void endWithParent(int signal, pid_t parent);
    // The same for the program a QProcess starts: SIGTERM, so that the test server stops its agent.
    static void endWithThisProcess(QProcess& process);
};

}  // namespace korvalen::test
