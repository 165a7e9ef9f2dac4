#pragma once
// A loopback WebSocket server written on a bare TCP socket, so a test can make it misbehave the
// way a hostile or broken signalling server would: frames in the same write as the handshake's
// answer, a refused handshake, a ping flood that never reads the pongs, a message that never ends.
// Each accepted connection is handed, with the bytes of its upgrade request, to `onUpgrade`.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace korvalen::test {

class RawWebSocketServer : public QObject {
public:
    enum Opcode : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

    RawWebSocketServer();

    QString url(const QString& path = QStringLiteral("/ws/signal/s1")) const;

    // The "101 Switching Protocols" answer to an upgrade request, with its accept key.
    static QByteArray accept(const QByteArray& request);
    // One unmasked frame as a server writes it.
    static QByteArray frame(Opcode opcode, const QByteArray& payload, bool fin = true);
    // A frame header alone, announcing `length` payload bytes.
    static QByteArray header(Opcode opcode, quint64 length, bool fin = true);

    // Called once per connection when its upgrade request is complete. The default accepts.
    std::function<void(QTcpSocket* peer, const QByteArray& request)> onUpgrade;

    QPointer<QTcpSocket> peer;  // the latest connection
    int connections = 0;

private:
    QTcpServer _server;
};

}  // namespace korvalen::test
