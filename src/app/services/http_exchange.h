#pragma once
// One HTTP exchange through a network access manager of its own, with a limit on the wait for
// the whole answer. The limit abandons the wait, not the request: a late answer is read and
// thrown away, and the manager goes with it; an exchange still going at twice the limit is
// dropped, however steadily the server trickles.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>

namespace korvalen {

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    // The body was longer than maxBodyBytes (after decompression): `body` is empty, `status` is
    // the answer's.
    bool tooLarge = false;
    bool packed = false;  // tooLarge: a packed body that did not unpack within the cap
};

class HttpExchange {
public:
    // Bodies beyond this, as sent or once unpacked, are refused instead of being held in memory.
    static constexpr qint64 maxBodyBytes = 1 << 20;
    // An exchange lives at most this many times its wait: long enough for a server to take a
    // request it was sent, short enough that a server answering one byte every few seconds
    // cannot keep a socket and a manager per abandoned attempt for minutes.
    static constexpr int lifetimeInLimits = 2;

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Parses an http or https URL; throws std::runtime_error naming what is wrong.
    static QUrl parseUrl(const QString& text);

    // Throws std::runtime_error, in the user's words, for no connection, a broken transfer and
    // the time limit. Any HTTP status, 200 or not, is an answer, an oversized one included.
    static QCoro::Task<HttpAnswer> send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                        std::chrono::milliseconds limit);
};

// The failure for an answer whose body is over maxBodyBytes.
std::runtime_error answerTooLarge(const HttpAnswer& answer);

// Strict UTF-8 check of an answer body (no replacement characters are accepted).
bool isValidUtf8(const QByteArray& bytes);

}  // namespace korvalen
