#pragma once
// The session record as the screens see it: a read-only QML object around one immutable
// SessionInfo. The connect screen makes it and hands it to the session page as its `session`
// property; C++ state reads the record through info().

#include "models/session.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace korvalen {

class SessionHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the connect screen from a created session")
    Q_PROPERTY(QString sessionId READ sessionId CONSTANT)
    Q_PROPERTY(QString signalUrl READ signalUrl CONSTANT)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)

public:
    explicit SessionHandle(SessionInfo info, QObject* parent = nullptr);

    const SessionInfo& info() const { return _info; }

    QString sessionId() const { return _info.sessionId; }
    QString signalUrl() const { return _info.signalUrl; }
    QString baseUrl() const { return _info.baseUrl; }

private:
    const SessionInfo _info;
};

}  // namespace korvalen
