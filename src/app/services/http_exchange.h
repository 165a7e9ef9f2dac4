#pragma once
// One HTTP exchange through a network access manager of its own, with a limit on the wait for
// the whole answer. The limit abandons the wait, not the request: a late answer is read and
// thrown away, and the manager goes with it.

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
};

class HttpExchange {
public:
    // Bodies beyond this are refused instead of being held in memory.
    static constexpr qint64 maxBodyBytes = 1 << 20;
    // A transfer that has been abandoned by its waiter but makes no progress for this long is
    // dropped, so a server that never answers cannot keep a socket and a manager alive.
    static constexpr std::chrono::milliseconds stalledTransferLimit{120000};

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Parses an http or https URL; throws std::runtime_error naming what is wrong.
    static QUrl parseUrl(const QString& text);

    // Throws std::runtime_error for no connection, a broken transfer, the time limit and an
    // oversized body. Any HTTP status, 200 or not, is an answer.
    static QCoro::Task<HttpAnswer> send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                        std::chrono::milliseconds limit);
};

// Strict UTF-8 check of an answer body (no replacement characters are accepted).
bool isValidUtf8(const QByteArray& bytes);

}  // namespace korvalen
