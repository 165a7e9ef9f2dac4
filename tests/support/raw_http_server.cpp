#include "support/raw_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace korvalen::test {

RawHttpServer::RawHttpServer(QByteArray answer, std::chrono::milliseconds delay)
    : _answer(std::move(answer)), _delay(delay) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) _serve(socket);
    });
}

QByteArray RawHttpServer::answer(int status, const QByteArray& body, const QByteArray& contentType) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void RawHttpServer::_serve(QTcpSocket* socket) {
    socket->setParent(this);
    auto received = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
        received->append(socket->readAll());
        const qsizetype headEnd = received->indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        qsizetype length = 0;
        for (const QByteArray& line : received->left(headEnd).split('\n'))
            if (line.trimmed().toLower().startsWith("content-length:"))
                length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        if (received->size() < headEnd + 4 + length) return;
        requests.append(*received);
        received->clear();
        const QByteArray answer = _answer;
        if (answer.isEmpty()) return;  // hold the connection open without a word
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(_delay, this, [guard, answer] {
            if (!guard) return;
            guard->write(answer);
            guard->disconnectFromHost();
        });
    });
}

}  // namespace korvalen::test
