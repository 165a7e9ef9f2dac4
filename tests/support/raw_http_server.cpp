/*
 * Accepts loopback connections, gathers what each one sends until a whole request is there,
 * records it and then replies with the preset bytes. The reply goes out in one piece, byte by
 * byte, or not at all when the preset is empty. Answer, delay and interval are read when a request
 * completes, so a change affects only requests completed later. Everything runs on signals and
 * timers, so the thread's event loop must be spinning.
 */
#include "support/raw_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace korvalen::test {

RawHttpServer::RawHttpServer(QByteArray answer, std::chrono::milliseconds delay)
    : _answer(std::move(answer)), _delay(delay) {
    // Port 0 lets the system pick a free one, which port() then reports.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) _serve(socket);
    });
}

QByteArray RawHttpServer::answer(int status, const QByteArray& body, const QByteArray& contentType) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray RawHttpServer::gzip(const QByteArray& bytes) {
    // qCompress gives a length, a zlib header, the deflate stream and an Adler-32: keep the stream.
    const QByteArray zlib = qCompress(bytes, 9);
    // Drops 6 bytes in front and 4 behind: 30 bytes leave 20.
    const QByteArray deflate = zlib.mid(4 + 2, zlib.size() - 4 - 2 - 4);
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        // The subtraction makes a mask from the lowest bit: all ones when it is set, so the
        // polynomial is applied, and zero otherwise.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    const auto little = [](quint32 value) {
        QByteArray out;
        for (int i = 0; i < 4; ++i) out.append(char((value >> (8 * i)) & 0xFF));
        return out;
    };
    // The explicit 10 is needed because the header holds zero bytes, at which a plain C string
    // would end.
    return QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10) + deflate + little(crc) +
           little(quint32(bytes.size()));
}

void RawHttpServer::_serve(QTcpSocket* socket) {
    socket->setParent(this);
    ++_open;
    connect(socket, &QTcpSocket::disconnected, this, [this] { --_open; });
    // A request may arrive in several pieces; the handler's shared buffer keeps them between
    // readyRead signals.
    auto received = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
        received->append(socket->readAll());
        const qsizetype headEnd = received->indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        qsizetype length = 0;
        for (const QByteArray& line : received->left(headEnd).split('\n'))
            if (line.trimmed().toLower().startsWith("content-length:"))
                length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a Content-Length of 20,
        // 124 bytes must be there. Without that header the length stays 0.
        if (received->size() < headEnd + 4 + length) return;
        requests.append(*received);
        received->clear();
        const QByteArray answer = _answer;
        if (answer.isEmpty()) return;  // hold the connection open without a word
        QPointer<QTcpSocket> guard(socket);
        if (_trickle.count() > 0) {
            // As a child of the socket the timer goes with it, so its handler can use the guard
            // without a check.
            auto* timer = new QTimer(socket);
            auto written = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [guard, answer, written, timer] {
                // Closing takes a tick of its own after the last byte: a 3-byte answer needs four.
                if (*written == answer.size()) {
                    timer->stop();
                    guard->disconnectFromHost();
                    return;
                }
                guard->write(answer.mid((*written)++, 1));
            });
            QTimer::singleShot(_delay, timer, [timer, perByte = _trickle] { timer->start(perByte); });
            return;
        }
        // This timer hangs on the server, not the socket, so the socket may be gone when it fires.
        QTimer::singleShot(_delay, this, [guard, answer] {
            if (!guard) return;
            guard->write(answer);
            guard->disconnectFromHost();
        });
    });
}

}  // namespace korvalen::test
