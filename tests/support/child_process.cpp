#include "support/child_process.h"

#include <csignal>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace korvalen::test {

void ChildProcess::endWithParent(int signal, pid_t parent) {
#ifdef __linux__
    if (prctl(PR_SET_PDEATHSIG, signal) != 0) _exit(127);
#else
    (void)signal;  // no such request elsewhere: the tests that start children run on Linux
#endif
    if (getppid() != parent) _exit(127);
}

void ChildProcess::endWithThisProcess(QProcess& process) {
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] { endWithParent(SIGTERM, parent); });
}

}  // namespace korvalen::test
