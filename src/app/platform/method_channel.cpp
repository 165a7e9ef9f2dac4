/*
 * Carries calls by channel name from an awaiting caller to a handler in a process-wide table.
 * invokeMethod posts the call to the event loop and waits on a Pending; the handler settles it
 * through a MethodResult, at once or later. Copies of that MethodResult share one Reply, whose
 * destructor answers when none of them did.
 */
#include "platform/method_channel.h"

#include "platform/pending.h"

#include <QCoreApplication>

namespace korvalen::platform {

namespace {
// The engine's message transport: one handler per channel name, for the whole process.
QHash<QString, MethodCallHandler>& handlers() {
    static QHash<QString, MethodCallHandler> table;
    return table;
}

enum class ReplyKind { Success, Error, NotImplemented };
}  // namespace

struct MethodResult::Reply {
    Pending<QVariant> pending;
    QString channel;
    QString method;
    ~Reply() {
        if (!pending.settled()) reject(ReplyKind::NotImplemented, {}, {}, {});
    }
    void reject(ReplyKind kind, const QString& code, const QString& message, const QVariant& details) {
        if (kind == ReplyKind::Error) {
            pending.reject(PlatformException(code, message, details));
        } else {
            // Both texts go in with a single arg call, so a "%2" inside a method name is not
            // replaced by the channel.
            pending.reject(MissingPluginException(
                QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel)));
        }
    }
};

// The base class is built first, so the text is formed from code_ and message_ before they are
// moved into the members.
PlatformException::PlatformException(QString code_, QString message_, QVariant details_)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code_, message_).toStdString()),
      code(std::move(code_)), message(std::move(message_)), details(std::move(details_)) {}

MissingPluginException::MissingPluginException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

MethodResult::MethodResult(std::shared_ptr<Reply> reply) : _reply(std::move(reply)) {}

void MethodResult::success(const QVariant& value) const { _reply->pending.resolve(value); }

void MethodResult::error(const QString& code, const QString& message, const QVariant& details) const {
    if (!_reply->pending.settled()) _reply->reject(ReplyKind::Error, code, message, details);
}

void MethodResult::notImplemented() const {
    if (!_reply->pending.settled()) _reply->reject(ReplyKind::NotImplemented, {}, {}, {});
}

MethodChannel::MethodChannel(QString name) : _name(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    if (handler)
        handlers().insert(_name, std::move(handler));
    else
        handlers().remove(_name);
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
    auto reply = std::make_shared<MethodResult::Reply>();
    reply->channel = _name;
    reply->method = method;
    // Copies of a Pending share one state, so the coroutine can still wait on this one after the
    // Reply is destroyed.
    Pending<QVariant> pending = reply->pending;
    const QString channel = _name;
    // The reply is moved into the posted call, not copied: a reference left in the waiting
    // coroutine would keep the Reply alive, and an unanswered call would never finish.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [reply = std::move(reply), channel, call = MethodCall{method, arguments}]() mutable {
            // The handler is copied out of the table, so it can replace or remove its own
            // channel's entry while it runs. An unknown channel gives an empty function.
            const auto handler = handlers().value(channel);
            if (handler) handler(call, MethodResult(reply));
            // Dropping the last reference answers "not implemented" unless the handler replied.
        },
        Qt::QueuedConnection);
    co_return co_await pending;
}

}  // namespace korvalen::platform
