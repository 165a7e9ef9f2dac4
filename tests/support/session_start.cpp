#include "support/session_start.h"

namespace korvalen::test {

std::unique_ptr<SessionScreenState> SessionStart::prepare(const SessionInfo& session, const QString& deviceCode,
                                                          QSizeF viewSize, RemoteSurface* surface) {
    auto state = std::make_unique<SessionScreenState>();
    state->setSession(session);
    state->setDeviceCode(deviceCode);
    state->setViewSize(viewSize);
    if (surface) state->setFocusNode(surface);
    return state;
}

}  // namespace korvalen::test
