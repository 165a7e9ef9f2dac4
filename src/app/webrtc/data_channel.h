#pragma once

#include "webrtc/types.h"

#include <QByteArray>
#include <QObject>

namespace korvalen::webrtc {

struct RTCDataChannelMessage {
    bool binary = false;
    QByteArray data;  // the bytes of a binary message, the UTF-8 of a text message
    QString text() const { return QString::fromUtf8(data); }
};

// A data channel. Made only by RTCPeerConnection::createDataChannel. Signals are emitted on the
// UI thread in the engine's order; none after close(). When the association underneath is gone
// (the connection failed, the transport closed, the association aborted) it moves to "closed" and
// says so, as in a browser.
class RTCDataChannel : public QObject {
    Q_OBJECT
public:
    ~RTCDataChannel() override;
    QString label() const;
    QString protocol() const;
    bool ordered() const;
    std::optional<int> id() const;
    RTCDataChannelState readyState() const;
    // Bytes queued by send() and not yet handed to the network. A program that ends right after a
    // send should wait for 0 first.
    quint64 bufferedAmount() const;

    // Start sending; returns false when the channel is not open or the engine refused.
    bool send(const QString& text);
    bool sendBinary(const QByteArray& data);
    void close();  // fire and forget

    struct Impl;
    explicit RTCDataChannel(Impl* impl, QObject* parent = nullptr);
    Impl* impl() const { return _impl; }

signals:
    void stateChanged(korvalen::webrtc::RTCDataChannelState state);
    void message(const korvalen::webrtc::RTCDataChannelMessage& message);

private:
    Impl* _impl;
};

}  // namespace korvalen::webrtc
