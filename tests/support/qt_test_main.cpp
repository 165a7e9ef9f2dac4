// gtest main with a Qt GUI application, so that tests can run coroutines and the event loop.
#include "webrtc/webrtc_plugin.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_MacDontSwapCtrlAndMeta);
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    korvalen::webrtc::WebRtcPlugin::ensureInitialized();
    const int result = RUN_ALL_TESTS();
    // What the tests left queued (a coroutine's resumption after its object went, a deferred
    // delete, a close's grace timer) runs before the application object goes, as it would in the
    // running application; dropped, it would leave suspended coroutines and their objects behind.
    QDeadlineTimer limit(2000);
    QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
    while (!limit.hasExpired() && dispatcher->processEvents(QEventLoop::AllEvents)) {
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
