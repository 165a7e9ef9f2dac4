#pragma once
// A session screen state for a new session, set up as the connect screen hands one over and not
// yet started: the one way the session fixture and the session benchmarks open a session. Input
// goes in through surface, when one is given, as the page gives it.

#include "input/remote_surface.h"
#include "screens/session_screen.h"
#include "services/api_client.h"

#include <QSizeF>
#include <QString>

#include <memory>

namespace korvalen::test {

class SessionStart {
public:
    static std::unique_ptr<SessionScreenState> prepare(const SessionInfo& session, const QString& deviceCode,
                                                       QSizeF viewSize, RemoteSurface* surface = nullptr);
};

}  // namespace korvalen::test
