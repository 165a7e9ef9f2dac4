#include "webrtc/data_channel.h"

#include "webrtc/engine_impl.h"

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
    GstWebRTCDataChannel* channel = _impl->channel;
    _impl->closeSilently();
    gst_webrtc_data_channel_close(channel);
}

}  // namespace korvalen::webrtc
