#pragma once
// Helpers to run coroutines and wait for conditions from a test's synchronous body.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <functional>

namespace korvalen::test {

// Spins the event loop until the task completes and gives its result (rethrows its failure).
// (QCoro::waitFor never returns when the task throws.)
template <typename T>
T await(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    bool done = false;
    auto runner = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                result = true;
            } else {
                result = co_await std::move(inner);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = runner(std::move(task));
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until the predicate holds or the time runs out; gives the predicate.
inline bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!predicate()) {
        if (deadline.hasExpired()) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Spins the event loop for a while.
inline void spin(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

}  // namespace korvalen::test
