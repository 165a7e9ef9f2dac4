#include "support/x_display.h"

#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvalen::test {

namespace {

// Made on first use: XDisplay::start runs from other files' static initializers, before this
// file's own may have run, and the list must outlive the exit handler that reads it (a
// namespace-scope vector was destroyed first when its file initialised later).
std::vector<pid_t>& startedProcesses() {
    static std::vector<pid_t> started;
    return started;
}

void stopAll() {
    std::vector<pid_t>& started = startedProcesses();
    for (auto it = started.rbegin(); it != started.rend(); ++it) kill(*it, SIGTERM);
    for (pid_t pid : started) waitpid(pid, nullptr, 0);
    started.clear();
}

// Runs `argv` with its standard output and error gone; `keepFd` stays open in the child.
pid_t spawn(std::vector<std::string> argv, int keepFd = -1) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    ChildProcess::endWithParent(SIGTERM, parent);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keepFd) close(fd);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace

bool XDisplay::start(const std::string& size) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten",
                              "tcp", "-nolisten", "unix", "-noreset"},
                             fds[1]);
    close(fds[1]);
    if (xvfb <= 0) {
        close(fds[0]);
        return false;
    }
    startedProcesses().push_back(xvfb);
    std::atexit(stopAll);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && poll(&wait, 1, 100) >= 0) {
        char c;
        if (!(wait.revents & (POLLIN | POLLHUP))) continue;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    startedProcesses().push_back(spawn({"openbox"}));
    // openbox manages the screen once it has taken the root window's selection.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
}

int XDisplay::run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvalen::test
