// Twenty sessions in one process against the test server and agent: each is opened until it is
// controlling with a picture, then disconnected the way "断开" does it. Prints the time from start
// to the first frame and the process's open files, threads and resident memory after every cycle,
// so that leaks show as growth. Run inside a loopback-only namespace:
//   unshare --net bash -c 'ip link set lo up; build/bench/session_cycles_bench [cycles]'
// from the source tree (or with KORVALEN_SOURCE_DIR set).
#include "bench_support.h"
#include "screens/session_screen.h"
#include "services/api_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

using namespace korvalen;
using namespace korvalen::bench;

namespace {

// glibc's view of the heap: what the program has allocated and not freed ("in use"), and what the
// allocator holds from the system for it (in use + free chunks kept in the arenas + mmapped
// blocks); a growing gap with a flat in-use figure is fragmentation, not a leak.
struct HeapFigures {
    long inUseKb = 0;
    long heldKb = 0;
    int arenas = 0;
};

HeapFigures heapFigures() {
    const struct mallinfo2 info = mallinfo2();
    HeapFigures figures;
    figures.inUseKb = long((info.uordblks + info.hblkhd) / 1024);
    figures.heldKb = long((info.arena + info.hblkhd) / 1024);
    char* text = nullptr;
    size_t size = 0;
    if (FILE* out = open_memstream(&text, &size)) {
        malloc_info(0, out);
        std::fclose(out);
        for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++figures.arenas;
        std::free(text);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    BenchApplication app(argc, argv);
    if (!app.ready()) return 2;
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;

    BenchTestbed testbed;
    if (!testbed.start()) return 1;
    const QString& server = testbed.server;
    const QString& code = testbed.code;

    std::printf("cycle  first_frame_ms  fds  threads  rss_kb  heap_in_use_kb  heap_held_kb  arenas\n");
    long firstRss = 0, firstFds = 0, firstThreads = 0;
    HeapFigures firstHeap;
    int failures = 0;
    for (int i = 1; i <= cycles; ++i) {
        QElapsedTimer clock;
        clock.start();
        qint64 firstFrame = -1;
        try {
            auto state = startSession(server, code, testbed.password, QSizeF(1280, 800));
            if (spinUntil([&] { return state->renderer()->videoWidth() > 0; }, 20000)) firstFrame = clock.elapsed();
            spinUntil([&] { return state->statusText() == QStringLiteral("控制中"); }, 20000);
            state->disconnectSession();
            state.reset();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "cycle %d: %s\n", i, error.what());
        }
        if (firstFrame < 0) ++failures;
        spinUntil([] { return false; }, 700);  // background closes finish
        const long fds = openFiles(), threads = statusValue("Threads:"), rss = statusValue("VmRSS:");
        const HeapFigures heap = heapFigures();
        if (i == 2) firstRss = rss, firstFds = fds, firstThreads = threads, firstHeap = heap;
        std::printf("%5d  %14lld  %3ld  %7ld  %6ld  %14ld  %12ld  %6d\n", i, (long long)firstFrame, fds, threads, rss,
                    heap.inUseKb, heap.heldKb, heap.arenas);
        std::fflush(stdout);
    }
    const HeapFigures lastHeap = heapFigures();
    std::printf("after cycle 2 -> %d: fds %+ld, threads %+ld, rss %+ld kB, heap in use %+ld kB, held %+ld kB; "
                "%d cycle(s) without a picture\n",
                cycles, openFiles() - firstFds, statusValue("Threads:") - firstThreads, statusValue("VmRSS:") - firstRss,
                lastHeap.inUseKb - firstHeap.inUseKb, lastHeap.heldKb - firstHeap.heldKb, failures);
    if (qEnvironmentVariableIsSet("KORVALEN_BENCH_DETAIL")) {
        QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& t : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
            QFile comm(tasks.filePath(t + "/comm"));
            comm.open(QIODevice::ReadOnly);
            std::printf("thread %s\n", comm.readAll().trimmed().constData());
        }
        QDir fdDir(QStringLiteral("/proc/self/fd"));
        for (const QString& f : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
            std::printf("fd %s -> %s\n", qPrintable(f), qPrintable(QFile::symLinkTarget(fdDir.filePath(f))));
    }
    return failures ? 1 : 0;
}
