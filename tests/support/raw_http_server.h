#pragma once
// A loopback HTTP server that answers every request with the same raw bytes, after an optional
// delay, and keeps every request's raw bytes, so a test can check exactly what went out. It can
// also trickle its answer a byte at a time, as a slow or hostile server does.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <chrono>

namespace korvalen::test {

class RawHttpServer : public QObject {
public:
    explicit RawHttpServer(QByteArray answer = {}, std::chrono::milliseconds delay = {});

    // Status line, Content-Type, Content-Length and Connection: close, then the body.
    static QByteArray answer(int status, const QByteArray& body,
                             const QByteArray& contentType = "application/json; charset=utf-8");

    void setAnswer(QByteArray answer) { _answer = std::move(answer); }
    void setDelay(std::chrono::milliseconds delay) { _delay = delay; }
    // Writes the answer one byte per interval instead of all at once.
    void setTrickle(std::chrono::milliseconds perByte) { _trickle = perByte; }
    // Connections the client has not closed yet.
    int openConnections() const { return _open; }
    // The bytes in the gzip format (RFC 1952), for a "Content-Encoding: gzip" body.
    static QByteArray gzip(const QByteArray& bytes);
    quint16 port() const { return _server.serverPort(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

    QList<QByteArray> requests;  // complete requests: head and body

private:
    void _serve(class QTcpSocket* socket);

    QTcpServer _server;
    QByteArray _answer;
    std::chrono::milliseconds _delay;
    std::chrono::milliseconds _trickle{0};
    int _open = 0;
};

}  // namespace korvalen::test
