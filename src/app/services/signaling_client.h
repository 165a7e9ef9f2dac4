#pragma once
// The one WebSocket signalling link of a session. Incoming text frames holding JSON objects
// become messages on a broadcast stream (the signal `message`); the end of the link ends the
// stream (the signal `done`, exactly once). Messages are handed on from the event loop's next
// turn after connect() has returned, all of them in order of arrival, including those the server
// wrote together with its handshake answer; a listener attached right after connect() returns
// still gets them.

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace korvalen {

using Json = nlohmann::ordered_json;

// A listener attached to a SignalingClient's messages; cancel() detaches it.
class Subscription {
public:
    Subscription() = default;
    Subscription(QMetaObject::Connection onMessage, QMetaObject::Connection onDone);
    void cancel();
    bool active() const;

private:
    QMetaObject::Connection _onMessage;
    QMetaObject::Connection _onDone;
};

class SignalingClient : public QObject {
    Q_OBJECT
public:
    explicit SignalingClient(QString url, QObject* parent = nullptr);
    ~SignalingClient() override;

    const QString url;

    // Listens to the stream: every message in order, then done once. The context bounds the
    // listener's life like a Qt connection's context.
    Subscription listen(QObject* context, std::function<void(const Json&)> onMessage,
                        std::function<void()> onDone = {});

    // Opens the link and waits for the handshake; throws std::runtime_error with the
    // WebSocket client's error text.
    QCoro::Task<void> connect();
    void send(const Json& message);
    QCoro::Task<void> close();
    bool isDone() const { return _controllerClosed; }
    // Why this client ended the link itself (a server that does not take what it is sent), in
    // the user's words; empty when the link ended any other way.
    QString endReason() const { return _endReason; }

    // A frame or message longer than this (in UTF-8 bytes, which are never fewer than its
    // characters) is refused by the socket before it is held in memory, and ends the link.
    static constexpr qsizetype maxFrameChars = 16 * 1024 * 1024;
    // What may wait to be written: past it the server is not reading (the socket answers every
    // ping, so a ping flood whose pongs are never read would grow without end) and the link ends.
    static constexpr qint64 maxPendingWriteBytes = 4 * 1024 * 1024;

    // The frame rule: the JSON object held by a frame's text, or nothing for anything else
    // (not JSON, not an object, too large or nested too deeply).
    static std::optional<Json> parseFrame(const QString& text);

signals:
    void message(const korvalen::Json& message);
    void done();

private:
    QWebSocket* _makeSocket();             // the link's socket, its frames taken from the start
    void _follow(QWebSocket* socket);      // after the handshake: the link's end and its messages
    void _onFrame(const QString& text);
    void _release();
    void _checkBacklog();
    void _onClosed();
    void _closeController();

    QPointer<QWebSocket> _channel;
    QMetaObject::Connection _frames;       // incoming frames, attached when the link is opened
    QMetaObject::Connection _backlog;      // the check of what waits to be written
    bool _subscribed = false;   // the end-of-link handlers are attached
    bool _holding = true;       // connect() has not returned yet: messages wait in _held
    bool _endAfterRelease = false;
    std::vector<Json> _held;
    QString _endReason;
    bool _controllerClosed = false;
    bool _closed = false;
};

}  // namespace korvalen
