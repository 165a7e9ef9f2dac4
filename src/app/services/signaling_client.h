#pragma once
// The one WebSocket signalling link of a session. Incoming text frames holding JSON objects
// become messages on a broadcast stream (the signal `message`); the end of the link ends the
// stream (the signal `done`, exactly once).

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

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

    // The frame rule: the JSON object held by a frame's text, or nothing for anything else
    // (not JSON, not an object, too large or nested too deeply).
    static std::optional<Json> parseFrame(const QString& text);

signals:
    void message(const korvalen::Json& message);
    void done();

private:
    void _onFrame(const QString& text);
    void _onClosed();
    void _closeController();

    QPointer<QWebSocket> _channel;
    bool _subscribed = false;   // the frame handler is attached
    bool _controllerClosed = false;
    bool _closed = false;
};

}  // namespace korvalen
