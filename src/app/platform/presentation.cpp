#include "platform/presentation.h"

#include <QByteArray>
#include <QtGlobal>

namespace korvalen::platform {

void Presentation::prepare() {
#ifndef Q_OS_MACOS
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", QByteArrayLiteral("0"));
#endif
}

}  // namespace korvalen::platform
