#pragma once
// Shared by the session benchmarks: spinning the event loop, awaiting a task from synchronous
// code, and the process's own figures from /proc.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace korvalen::bench {

inline bool spinUntil(const std::function<bool()>& done, qint64 ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

template <typename T>
T awaitTask(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    auto runner = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            result = co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
    };
    auto running = runner(std::move(task));
    spinUntil([&] { return result.has_value() || error; }, 30000);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("timed out");
    return std::move(*result);
}

// A "Key:   value kB" line of /proc/self/status, or -1.
inline long statusValue(const char* key) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline long openFiles() {
    return long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

}  // namespace korvalen::bench
