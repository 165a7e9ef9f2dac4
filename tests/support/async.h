#pragma once
// Running coroutines and waiting for conditions from synchronous code: a test's body, a
// benchmark's main.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace korvalen::test {

// Spins the event loop until the task completes and gives its result (rethrows its failure);
// with a limit, throws "timed out" when the task has not completed by then. (QCoro::waitFor never
// returns when the task throws.) The outcome lives on the heap: a task that outlasts the limit may
// still finish later, and must not write into this call's returned frame.
template <typename T>
T await(QCoro::Task<T>&& task, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        std::exception_ptr error;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out->result = true;
            } else {
                out->result = co_await std::move(inner);
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    };
    auto running = runner(std::move(task), outcome);
    const QDeadlineTimer deadline = limit ? QDeadlineTimer(*limit) : QDeadlineTimer(QDeadlineTimer::Forever);
    while (!outcome->done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    if (!outcome->done) throw std::runtime_error("timed out");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->result);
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
