#include "models/session_handle.h"

namespace korvalen {

SessionHandle::SessionHandle(SessionInfo info, QObject* parent) : QObject(parent), _info(std::move(info)) {}

}  // namespace korvalen
