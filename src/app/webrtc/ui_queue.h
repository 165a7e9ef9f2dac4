#pragma once
// Hands work from GStreamer's threads to the UI thread. Everything posted runs on the UI thread in
// the order it was posted; a Bridge drops what arrives after its owner has closed.

#include <QCoreApplication>
#include <QMetaObject>

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace korvalen::webrtc {

class UiQueue {
public:
    static void post(std::function<void()> work) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
};

// The link from engine callbacks to a UI-thread object. `owner` and `closed` are touched only on
// the UI thread; engine threads hold the bridge by shared_ptr and only post through it.
template <typename Owner>
class Bridge : public std::enable_shared_from_this<Bridge<Owner>> {
public:
    explicit Bridge(Owner* owner) : _owner(owner) {}

    // Runs work(owner) on the UI thread unless the owner has closed by then.
    template <typename F>
    void post(F work) {
        std::weak_ptr<Bridge> weak = this->weak_from_this();
        UiQueue::post([weak, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (!self || self->_closed || !self->_owner) return;
            work(*self->_owner);
        });
    }

    void close() { _closed = true; _owner = nullptr; }
    bool closed() const { return _closed; }

    // For g_signal_connect_data: user data holding a strong reference, and its destroy notify.
    static gpointer hold(const std::shared_ptr<Bridge>& bridge) { return new std::shared_ptr<Bridge>(bridge); }
    static void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Bridge>*>(data); }
    static Bridge& from(gpointer data) { return **static_cast<std::shared_ptr<Bridge>*>(data); }

private:
    Owner* _owner;
    bool _closed = false;
};

}  // namespace korvalen::webrtc
