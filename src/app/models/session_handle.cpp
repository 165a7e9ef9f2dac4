#include "models/session_handle.h"

#include "services/api_client.h"

namespace korvalen {

SessionHandle::SessionHandle(SessionInfo info, QObject* parent)
    : QObject(parent), _info(std::make_shared<const SessionInfo>(std::move(info))) {}

QString SessionHandle::websocketUrl() const { return ApiClient::websocketUrl(*_info); }

}  // namespace korvalen
