#pragma once
// The session record as the screens see it: a read-only QML object around one shared,
// immutable SessionInfo. The connect screen makes it and hands it to the session page as its
// `session` property; C++ state reads the record through info() or keeps shared().

#include "models/session.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace korvalen {

class SessionHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connect screen from a created session")
    Q_PROPERTY(QString sessionId READ sessionId CONSTANT)
    Q_PROPERTY(QString signalUrl READ signalUrl CONSTANT)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)
    Q_PROPERTY(QString websocketUrl READ websocketUrl CONSTANT)

public:
    explicit SessionHandle(SessionInfo info, QObject* parent = nullptr);

    const SessionInfo& info() const { return *_info; }
    std::shared_ptr<const SessionInfo> shared() const { return _info; }

    QString sessionId() const { return _info->sessionId; }
    QString signalUrl() const { return _info->signalUrl; }
    QString baseUrl() const { return _info->baseUrl; }
    QString websocketUrl() const;

private:
    std::shared_ptr<const SessionInfo> _info;
};

}  // namespace korvalen
