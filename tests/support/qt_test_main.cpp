// gtest main with a Qt GUI application, so that tests can run coroutines and the event loop.
#include "webrtc/webrtc_plugin.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    korvalen::webrtc::WebRtcPlugin::ensureInitialized();
    return RUN_ALL_TESTS();
}
