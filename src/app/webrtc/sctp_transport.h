#pragma once
// The SCTP transport under the data channels, in W3C terms (RTCSctpTransport). Made by the peer
// connection once a remote description with a data section is applied; UI thread only.

#include <QObject>

namespace korvalen::webrtc {

class RTCSctpTransport : public QObject {
    Q_OBJECT
public:
    explicit RTCSctpTransport(QObject* parent = nullptr) : QObject(parent) {}

    // The largest message that send() can pass to the peer (W3C maxMessageSize): what the peer's
    // description says (a=max-message-size; 65536 when it says nothing, RFC 8841), or, when it says
    // 0 (no limit of its own), the most this side puts in one message. The test agent says 65536,
    // the Chromium agent 262144 (its own limit, whatever we offer).
    quint64 maxMessageSize() const { return _maxMessageSize; }

    void setRemoteMaxMessageSize(quint64 remote, quint64 ours) { _maxMessageSize = remote == 0 ? ours : remote; }

private:
    quint64 _maxMessageSize = 65536;
};

}  // namespace korvalen::webrtc
