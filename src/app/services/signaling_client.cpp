#include "services/signaling_client.h"

#include "models/json_input.h"
#include "platform/pending.h"

#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <stdexcept>

namespace korvalen {

namespace {

// Frames come from the network: bound what one frame may cost before it is parsed.
constexpr qsizetype maxFrameChars = 16 * 1024 * 1024;
// A peer that never answers the closing handshake must not keep close() waiting for ever.
constexpr int closeGraceMs = 3000;

}  // namespace

std::optional<Json> SignalingClient::parseFrame(const QString& text) {
    if (text.size() > maxFrameChars) return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    auto value = JsonInput::parse(std::string_view(utf8.constData(), size_t(utf8.size())));
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

Subscription::Subscription(QMetaObject::Connection onMessage, QMetaObject::Connection onDone)
    : _onMessage(std::move(onMessage)), _onDone(std::move(onDone)) {}

void Subscription::cancel() {
    QObject::disconnect(_onMessage);
    QObject::disconnect(_onDone);
    _onMessage = {};
    _onDone = {};
}

bool Subscription::active() const { return bool(_onMessage); }

SignalingClient::SignalingClient(QString url, QObject* parent) : QObject(parent), url(std::move(url)) {}

SignalingClient::~SignalingClient() {
    if (_channel) {
        _channel->disconnect(this);
        _channel->abort();
        delete _channel;
    }
}

Subscription SignalingClient::listen(QObject* context, std::function<void(const Json&)> onMessage,
                                     std::function<void()> onDone) {
    auto messageConnection = QObject::connect(this, &SignalingClient::message, context,
                                              [onMessage = std::move(onMessage)](const Json& m) {
                                                  if (onMessage) onMessage(m);
                                              });
    auto doneConnection = QObject::connect(this, &SignalingClient::done, context, [onDone = std::move(onDone)]() {
        if (onDone) onDone();
    });
    return Subscription(messageConnection, doneConnection);
}

QCoro::Task<void> SignalingClient::connect() {
    const QUrl uri(url, QUrl::StrictMode);
    if (!uri.isValid()) throw std::runtime_error(uri.errorString().toStdString());

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _channel = socket;
    platform::Pending<bool> ready;
    // The socket reports an unsupported scheme from inside open(): listen first.
    auto onConnected = QObject::connect(socket, &QWebSocket::connected, this, [ready]() mutable { ready.resolve(true); });
    auto onError = QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [ready, socket]() mutable {
        ready.reject(std::runtime_error(socket->errorString().toStdString()));
    });
    auto onGone = QObject::connect(socket, &QWebSocket::disconnected, this, [ready, socket]() mutable {
        const QString text = socket->errorString();
        ready.reject(std::runtime_error((text.isEmpty() ? QStringLiteral("连接已关闭") : text).toStdString()));
    });
    // The connections above go with this client; without one of its own the wait would never
    // end when the client is deleted during the handshake.
    auto onDeleted = QObject::connect(socket, &QObject::destroyed, [ready]() mutable {
        ready.reject(std::runtime_error("signalling client gone"));
    });
    socket->open(uri);

    QPointer<SignalingClient> self(this);
    const auto forget = [&]() {
        QObject::disconnect(onConnected);
        QObject::disconnect(onError);
        QObject::disconnect(onGone);
        QObject::disconnect(onDeleted);
    };
    try {
        co_await ready;
    } catch (...) {
        if (self) forget();
        throw;
    }
    if (!self) throw std::runtime_error("signalling client gone");
    forget();
    if (_closed || _channel != socket) co_return;

    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &SignalingClient::_onFrame);
    QObject::connect(socket, &QWebSocket::disconnected, this, &SignalingClient::_onClosed);
    // After the first error the link is finished for us, whatever the socket does next.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket]() {
        socket->disconnect(this);
        _subscribed = false;
        _onClosed();
    });
    _subscribed = true;
    // A close that arrived while we were waiting for the callback queue.
    if (socket->state() != QAbstractSocket::ConnectedState) _onClosed();
}

void SignalingClient::_onFrame(const QString& text) {
    auto value = parseFrame(text);
    if (value) emit message(*value);
}

void SignalingClient::send(const Json& message) {
    if (!_channel || _closed) return;
    // A link that failed or ended loses what is handed to it.
    if (_channel->state() == QAbstractSocket::UnconnectedState) return;
    _channel->sendTextMessage(
        QString::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void SignalingClient::_onClosed() { _closeController(); }

void SignalingClient::_closeController() {
    if (_controllerClosed) return;
    _controllerClosed = true;
    emit done();
}

QCoro::Task<void> SignalingClient::close() {
    if (_closed) co_return;
    _closed = true;
    QPointer<SignalingClient> self(this);
    QPointer<QWebSocket> socket = _channel;
    if (socket && _subscribed) {
        socket->disconnect(this);
        _subscribed = false;
    }
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        platform::Pending<bool> closed;
        auto onGone = QObject::connect(socket, &QWebSocket::disconnected, socket,
                                       [closed]() mutable { closed.resolve(true); });
        auto onDeleted = QObject::connect(socket, &QObject::destroyed, [closed]() mutable { closed.resolve(true); });
        QTimer grace;
        grace.setSingleShot(true);
        QObject::connect(&grace, &QTimer::timeout, socket, [socket]() { socket->abort(); });
        grace.start(closeGraceMs);
        // A link still opening has no closing handshake to make.
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->close();
        else
            socket->abort();
        if (socket->state() == QAbstractSocket::UnconnectedState) closed.resolve(true);
        co_await closed;
        QObject::disconnect(onGone);
        QObject::disconnect(onDeleted);
    }
    if (!self) co_return;
    _closeController();
}

}  // namespace korvalen
