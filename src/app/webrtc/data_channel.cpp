#include "webrtc/data_channel.h"

#include "webrtc/closing_threads.h"
#include "webrtc/engine_impl.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace korvalen::webrtc {

RTCDataChannelState toChannelState(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return RTCDataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return RTCDataChannelState::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return RTCDataChannelState::Closed;
    default: return RTCDataChannelState::Connecting;
    }
}

namespace {

GstWebRTCDataChannelState engineState(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
}

}  // namespace

// Runs on a closing thread (never the UI thread), before the pipeline stops: messages sent just
// before the close would otherwise be dropped (a key release lost leaves the key held on the
// remote machine). Closing a
// channel makes webrtcbin reset its stream once the channel's buffer is empty, and the reset
// completes after the peer has everything before it; so the wait ends when every channel is closed,
// shortly after the buffers are empty in case the peer never completes the reset, and in any case
// within kFlushLimit (a peer that is gone holds nothing up for long).
void RTCDataChannel::Impl::closeAfterSending(const std::vector<GstWebRTCDataChannel*>& channels) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kFlushLimit = std::chrono::milliseconds(300);
    constexpr auto kAfterEmpty = std::chrono::milliseconds(100);
    constexpr auto kQueueHandOver = std::chrono::milliseconds(20);
    const auto limit = Clock::now() + kFlushLimit;
    const auto buffered = [](GstWebRTCDataChannel* channel) {
        guint64 amount = 0;
        g_object_get(channel, "buffered-amount", &amount, nullptr);
        return amount;
    };
    // The stream reset goes straight to the association while the last messages may still sit in
    // the encoder's queue (seen under load: the final release overtaken): let them in first.
    if (std::any_of(channels.begin(), channels.end(),
                    [](GstWebRTCDataChannel* c) { return engineState(c) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; })) {
        while (Clock::now() < limit &&
               std::any_of(channels.begin(), channels.end(), [&](GstWebRTCDataChannel* c) { return buffered(c) > 0; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(kQueueHandOver);
    }
    std::vector<GstWebRTCDataChannel*> open;
    for (GstWebRTCDataChannel* channel : channels) {
        const auto state = engineState(channel);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
            open.push_back(channel);
    }
    if (open.empty()) return;
    std::optional<Clock::time_point> emptySince;
    while (Clock::now() < limit) {
        bool closed = true, empty = true;
        for (GstWebRTCDataChannel* channel : open) {
            closed = closed && engineState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
            empty = empty && buffered(channel) == 0;
        }
        if (closed) return;
        if (!empty) emptySince.reset();
        else if (!emptySince) emptySince = Clock::now();
        else if (Clock::now() - *emptySince >= kAfterEmpty) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

using ChannelImpl = RTCDataChannel::Impl;

void onReadyState(GObject* object, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState state;
    g_object_get(object, "ready-state", &state, nullptr);
    ChannelBridge::from(data).post([state](ChannelImpl& impl) {
        const RTCDataChannelState next = toChannelState(state);
        if (next == impl.state) return;
        impl.state = next;
        emit impl.owner->stateChanged(next);
    });
}

void onText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    QByteArray bytes(text ? text : "");
    ChannelBridge::from(data).post([bytes](ChannelImpl& impl) {
        emit impl.owner->message(RTCDataChannelMessage{false, bytes});
    });
}

void onBinary(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    QByteArray copy(raw ? raw : "", qsizetype(size));
    ChannelBridge::from(data).post([copy](ChannelImpl& impl) {
        emit impl.owner->message(RTCDataChannelMessage{true, copy});
    });
}

template <typename Handler>
void connectChannel(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<ChannelBridge>& bridge) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), ChannelBridge::hold(bridge), ChannelBridge::release,
                          GConnectFlags(0));
}

}  // namespace

RTCDataChannel::Impl::Impl(RTCDataChannel* owner, GstWebRTCDataChannel* channel)
    : owner(owner), channel(channel), bridge(std::make_shared<ChannelBridge>(this)) {}

RTCDataChannel::Impl::~Impl() {
    closeSilently();
    if (channel) gst_object_unref(channel);
}

void RTCDataChannel::Impl::connect() {
    GstWebRTCDataChannelState current;
    g_object_get(channel, "ready-state", &current, nullptr);
    state = toChannelState(current);
    connectChannel(channel, "notify::ready-state", onReadyState, bridge);
    connectChannel(channel, "on-message-string", onText, bridge);
    connectChannel(channel, "on-message-data", onBinary, bridge);
}

void RTCDataChannel::Impl::closeSilently() {
    if (closed) return;
    closed = true;
    state = RTCDataChannelState::Closed;
    bridge->close();  // late engine callbacks still hold the bridge, and post nothing through it
}

void RTCDataChannel::Impl::transportClosed() {
    const bool said = closed || state == RTCDataChannelState::Closed;
    closeSilently();
    if (said) return;
    emit owner->stateChanged(RTCDataChannelState::Closed);
}

RTCDataChannel::RTCDataChannel(Impl* impl, QObject* parent) : QObject(parent), _impl(impl) {
    _impl->owner = this;
    _impl->connect();
}

RTCDataChannel::~RTCDataChannel() { delete _impl; }

QString RTCDataChannel::label() const {
    gchar* label = nullptr;
    g_object_get(_impl->channel, "label", &label, nullptr);
    QString result = QString::fromUtf8(label);
    g_free(label);
    return result;
}

QString RTCDataChannel::protocol() const {
    gchar* protocol = nullptr;
    g_object_get(_impl->channel, "protocol", &protocol, nullptr);
    QString result = QString::fromUtf8(protocol);
    g_free(protocol);
    return result;
}

bool RTCDataChannel::ordered() const {
    gboolean ordered = TRUE;
    g_object_get(_impl->channel, "ordered", &ordered, nullptr);
    return ordered;
}

std::optional<int> RTCDataChannel::id() const {
    gint id = -1;
    g_object_get(_impl->channel, "id", &id, nullptr);
    if (id < 0) return std::nullopt;
    return id;
}

RTCDataChannelState RTCDataChannel::readyState() const { return _impl->state; }

quint64 RTCDataChannel::bufferedAmount() const {
    guint64 amount = 0;
    if (!_impl->closed) g_object_get(_impl->channel, "buffered-amount", &amount, nullptr);
    return amount;
}

bool RTCDataChannel::send(const QString& text) {
    if (_impl->closed || _impl->state != RTCDataChannelState::Open) return false;
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_string_full(_impl->channel, text.toUtf8().constData(), &error);
    if (error) g_error_free(error);
    return sent;
}

bool RTCDataChannel::sendBinary(const QByteArray& data) {
    if (_impl->closed || _impl->state != RTCDataChannelState::Open) return false;
    GBytes* bytes = g_bytes_new(data.constData(), gsize(data.size()));
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(_impl->channel, bytes, &error);
    g_bytes_unref(bytes);
    if (error) g_error_free(error);
    return sent;
}

void RTCDataChannel::close() {
    if (_impl->closed) return;
    // What was sent just before must leave first, which takes a little waiting: not on this thread.
    GstWebRTCDataChannel* channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(_impl->channel));
    _impl->closeSilently();
    ClosingThreads::start([channel] {
        Impl::closeAfterSending({channel});
        gst_object_unref(channel);
    });
}

}  // namespace korvalen::webrtc
