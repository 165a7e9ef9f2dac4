#pragma once
// A one-shot result that a coroutine can co_await. The producer resolves or rejects it on the
// UI thread; the waiting coroutine is always resumed from the event loop, never from inside the
// producer's call, so a producer (a close, an engine callback) is never re-entered by the waiter.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvalen::platform {

template <typename T>
class Pending {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool settled = false;
    };

public:
    Pending() : _state(std::make_shared<State>()) {}

    bool settled() const { return _state->settled; }

    void resolve(T value) {
        if (_state->settled) return;
        _state->value.emplace(std::move(value));
        settle();
    }

    void reject(std::exception_ptr error) {
        if (_state->settled) return;
        _state->error = std::move(error);
        settle();
    }

    template <typename E>
    void reject(E error) { reject(std::make_exception_ptr(std::move(error))); }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        _state->waiter = handle;
        if (_state->settled) resumeLater(_state);
    }
    T await_resume() {
        if (_state->error) std::rethrow_exception(_state->error);
        return std::move(*_state->value);
    }

private:
    void settle() {
        _state->settled = true;
        if (_state->waiter) resumeLater(_state);
    }
    static void resumeLater(const std::shared_ptr<State>& state) {
        auto handle = std::exchange(state->waiter, {});
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle, state]() { handle.resume(); },
                                  Qt::QueuedConnection);
    }

    std::shared_ptr<State> _state;
};

// Pending<void> stand-in: co_await gives nothing.
struct Done {};

}  // namespace korvalen::platform
