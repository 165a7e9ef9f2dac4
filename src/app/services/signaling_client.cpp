#include "services/signaling_client.h"

#include "models/connect_screen_texts.h"
#include "models/json_input.h"
#include "models/session_screen_texts.h"
#include "platform/pending.h"
#include "services/network_errors.h"

#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvalen {

namespace {

// A peer that never answers the closing handshake must not keep close() waiting for ever.
constexpr int closeGraceMs = 3000;

// The socket's error signal: Qt 6.5 named it errorOccurred and deprecated error().
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
constexpr auto kSocketError = &QWebSocket::errorOccurred;
#else
constexpr auto kSocketError = qOverload<QAbstractSocket::SocketError>(&QWebSocket::error);
#endif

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

namespace {

// Only a ws or wss address that reads as a whole; throws the user's text otherwise.
QUrl linkAddress(const QString& url) {
    const QUrl uri(url, QUrl::StrictMode);
    if (!uri.isValid()) throw std::runtime_error(connectScreenTexts().addressInvalid.arg(uri.errorString()).toStdString());
    if (uri.scheme() != QLatin1String("ws") && uri.scheme() != QLatin1String("wss"))
        throw std::runtime_error(connectScreenTexts().addressScheme.arg(uri.scheme()).toStdString());
    return uri;
}

// Why the handshake failed. The socket's own TCP (or TLS) socket, its child, tells a refused
// connection from a refused handshake, which the WebSocket reports with the same code; without one
// the socket refused the address itself. The socket may report the end before the error: both
// read the same.
std::runtime_error handshakeError(QWebSocket* socket, const QUrl& uri, const QList<QSslError>& tlsErrors,
                                  std::optional<QAbstractSocket::SocketError> reported) {
    auto* transport = socket->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly);
    QString text;
    if (!transport)
        text = connectScreenTexts().addressInvalid.arg(socket->errorString());
    else if (transport->error() != QAbstractSocket::UnknownSocketError)
        text = network::socketFailure(transport->error(), uri, transport->errorString(), tlsErrors);
    else if (reported == QAbstractSocket::ConnectionRefusedError)
        text = network::handshakeFailure(socket->errorString());
    else if (reported)
        text = network::socketFailure(*reported, uri, socket->errorString(), tlsErrors);
    else
        text = network::socketFailure(QAbstractSocket::RemoteHostClosedError, uri, {});
    return std::runtime_error(text.toStdString());
}

// Settles ready with the handshake's end; gives the connections that wait for it.
std::vector<QMetaObject::Connection> watchHandshake(QObject* context, QWebSocket* socket, const QUrl& uri,
                                                    platform::Pending<bool> ready) {
    auto tlsErrors = std::make_shared<QList<QSslError>>();
    const auto failure = [socket, uri, tlsErrors](std::optional<QAbstractSocket::SocketError> reported) {
        return handshakeError(socket, uri, *tlsErrors, reported);
    };
    return {
        QObject::connect(socket, &QWebSocket::sslErrors, context,
                         [tlsErrors](const QList<QSslError>& errors) { *tlsErrors = errors; }),
        QObject::connect(socket, &QWebSocket::connected, context, [ready]() mutable { ready.resolve(true); }),
        QObject::connect(socket, kSocketError, context,
                         [ready, failure](QAbstractSocket::SocketError error) mutable { ready.reject(failure(error)); }),
        QObject::connect(socket, &QWebSocket::disconnected, context,
                         [ready, failure]() mutable { ready.reject(failure(std::nullopt)); }),
        // The connections above go with the client; without one of its own the wait would never
        // end when the client is deleted during the handshake.
        QObject::connect(socket, &QObject::destroyed,
                         [ready]() mutable { ready.reject(std::runtime_error("signalling client gone")); }),
    };
}

}  // namespace

QCoro::Task<void> SignalingClient::connect() {
    const QUrl uri = linkAddress(url);
    QWebSocket* socket = _makeSocket();
    platform::Pending<bool> ready;
    const std::vector<QMetaObject::Connection> waits = watchHandshake(this, socket, uri, ready);
    socket->open(uri);
    // Checked after every read: each ping read is a pong to write.
    if (auto* transport = socket->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly))
        _backlog = QObject::connect(transport, &QIODevice::readyRead, this, &SignalingClient::_checkBacklog,
                                    Qt::QueuedConnection);

    QPointer<SignalingClient> self(this);
    const auto forget = [&waits]() {
        for (const auto& wait : waits) QObject::disconnect(wait);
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
    _follow(socket);
}

QWebSocket* SignalingClient::_makeSocket() {
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket->setMaxAllowedIncomingFrameSize(quint64(maxFrameChars));
    socket->setMaxAllowedIncomingMessageSize(quint64(maxFrameChars));
    _channel = socket;
    // Frames written together with the handshake's answer are emitted in the same turn as
    // `connected`, long before the handshake's wait resumes: take them from the start.
    _frames = QObject::connect(socket, &QWebSocket::textMessageReceived, this, &SignalingClient::_onFrame);
    return socket;
}

void SignalingClient::_follow(QWebSocket* socket) {
    QObject::connect(socket, &QWebSocket::disconnected, this, &SignalingClient::_onClosed);
    // After the first error the link is finished for us, whatever the socket does next.
    QObject::connect(socket, kSocketError, this, [this, socket]() {
        socket->disconnect(this);
        _subscribed = false;
        _onClosed();
    });
    _subscribed = true;
    // A close that arrived while we were waiting for the callback queue.
    if (socket->state() != QAbstractSocket::ConnectedState) _onClosed();
    // From the next turn on, after the caller has attached its listener.
    QMetaObject::invokeMethod(this, &SignalingClient::_release, Qt::QueuedConnection);
}

void SignalingClient::_onFrame(const QString& text) {
    if (_closed) return;
    auto value = parseFrame(text);
    if (!value) return;
    if (_holding)
        _held.push_back(std::move(*value));
    else
        emit message(*value);
}

void SignalingClient::_release() {
    QPointer<SignalingClient> self(this);
    // A listener may close the client, or delete it, while it is being handed a message; one
    // that spins the event loop meanwhile lets later frames join the end of the queue.
    while (!_held.empty() && !_closed) {
        const Json next = std::move(_held.front());
        _held.erase(_held.begin());
        emit message(next);
        if (!self) return;
    }
    _held.clear();
    _holding = false;
    if (_endAfterRelease) _closeController();
}

void SignalingClient::_checkBacklog() {
    if (!_channel || !_endReason.isEmpty()) return;
    qint64 pending = _channel->bytesToWrite();
    if (auto* tls = _channel->findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly))
        pending += tls->encryptedBytesToWrite();
    if (pending <= maxPendingWriteBytes) return;
    _endReason = sessionScreenTexts().serverNotReading.arg(maxPendingWriteBytes >> 20);
    _channel->abort();
}

void SignalingClient::send(const Json& message) {
    if (!_channel || _closed) return;
    // A link that failed or ended loses what is handed to it.
    if (_channel->state() == QAbstractSocket::UnconnectedState) return;
    _channel->sendTextMessage(
        QString::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
    _checkBacklog();
}

void SignalingClient::_onClosed() {
    // The socket's own close for a frame or message over the cap, with the toolkit's two texts
    // for it (a server that closes with the same code and text only makes us say the same).
    if (_endReason.isEmpty() && _channel && _channel->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData &&
        (_channel->closeReason().startsWith(QLatin1String("Maximum framesize exceeded")) ||
         _channel->closeReason().startsWith(QLatin1String("Received message is too big"))))
        _endReason = sessionScreenTexts().messageTooLarge.arg(maxFrameChars >> 20);
    // The messages that came before the end are handed on first.
    if (_holding && !_closed) {
        _endAfterRelease = true;
        return;
    }
    _closeController();
}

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
    QObject::disconnect(_frames);
    QObject::disconnect(_backlog);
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
