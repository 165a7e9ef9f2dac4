#pragma once
// A named method channel between the application library and the host program, with the
// standard method encoding: a call is a method name and one argument value; the reply is a
// success value, an error (code, message, details) or "not implemented".

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>

namespace korvalen::platform {

struct MethodCall {
    QString method;
    QVariant arguments;  // a null QVariant when the caller gave none
};

// An error reply of the handler.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message, QVariant details = {});
    const QString code;
    const QString message;
    const QVariant details;
};

// No handler on the channel, or the handler does not implement the method.
class MissingPluginException : public std::runtime_error {
public:
    explicit MissingPluginException(const QString& message);
};

// The handler's one reply to one call. Replying twice, or dropping it unanswered, is harmless:
// the first reply counts and an unanswered call is answered "not implemented".
class MethodResult {
public:
    struct Reply;
    explicit MethodResult(std::shared_ptr<Reply> reply);
    void success(const QVariant& value = {}) const;
    void error(const QString& code, const QString& message = {}, const QVariant& details = {}) const;
    void notImplemented() const;

private:
    std::shared_ptr<Reply> _reply;
};

using MethodCallHandler = std::function<void(const MethodCall&, const MethodResult&)>;

class MethodChannel {
public:
    explicit MethodChannel(QString name);
    const QString& name() const { return _name; }

    // Host side: installs (or with an empty handler removes) the channel's handler.
    void setMethodCallHandler(MethodCallHandler handler) const;

    // Application side: delivers the call on the event loop, never inside this call.
    // Gives the success value; throws PlatformException or MissingPluginException.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

private:
    QString _name;
};

}  // namespace korvalen::platform
