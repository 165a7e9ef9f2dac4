#include "support/raw_websocket_server.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <memory>

namespace korvalen::test {

RawWebSocketServer::RawWebSocketServer() {
    onUpgrade = [](QTcpSocket* peer, const QByteArray& request) { peer->write(accept(request)); };
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            peer = socket;
            ++connections;
            auto request = std::make_shared<QByteArray>();
            auto reading = std::make_shared<QMetaObject::Connection>();
            *reading = connect(socket, &QTcpSocket::readyRead, this, [this, socket, request, reading] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n")) return;
                // From here on the handler decides whether anything more is read.
                disconnect(*reading);
                onUpgrade(socket, *request);
            });
        }
    });
}

QString RawWebSocketServer::url(const QString& path) const {
    return QStringLiteral("ws://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
}

QByteArray RawWebSocketServer::accept(const QByteArray& request) {
    QByteArray key;
    for (const QByteArray& line : request.split('\n'))
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(line.indexOf(':') + 1).trimmed();
    const QByteArray acceptKey =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + acceptKey + "\r\n\r\n";
}

QByteArray RawWebSocketServer::header(Opcode opcode, quint64 length, bool fin) {
    QByteArray bytes;
    bytes.append(char((fin ? 0x80 : 0x00) | opcode));
    if (length < 126) {
        bytes.append(char(length));
    } else if (length <= 0xFFFF) {
        bytes.append(char(126));
        const quint16 big = qToBigEndian(quint16(length));
        bytes.append(reinterpret_cast<const char*>(&big), 2);
    } else {
        bytes.append(char(127));
        const quint64 big = qToBigEndian(length);
        bytes.append(reinterpret_cast<const char*>(&big), 8);
    }
    return bytes;
}

QByteArray RawWebSocketServer::frame(Opcode opcode, const QByteArray& payload, bool fin) {
    return header(opcode, quint64(payload.size()), fin) + payload;
}

}  // namespace korvalen::test
