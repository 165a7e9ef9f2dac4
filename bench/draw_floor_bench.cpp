// What drawing alone costs this machine's scene graph: a window redrawn at the display's rate
// with no video, no decoding and no network, so the latency benchmark's CPU figures can be split
// into what the picture path adds and what any 60 fps Qt Quick window of that size pays.
//
//   draw_floor_bench [--scene clear|picture] [--seconds S] [--size 1280x800]
//
// "clear": an empty dark window (a 4-pixel dot moves, so every vsync makes a frame).
// "picture": the same with an opaque 1280x720 picture over it, as the video view draws one, nudged
// by a fraction of a pixel each frame so it is drawn anew (no upload: the upload is the video's).
// Needs a display (DISPLAY); QT_QUICK_BACKEND / QSG_RHI_BACKEND choose the scene graph as usual.
// Prints one JSON line: frames swapped per second, CPU seconds per minute, the renderer.

#include "platform/presentation.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace {

class FloorPicture : public QQuickItem {
    Q_OBJECT
public:
    FloorPicture() { setFlag(ItemHasContents, true); }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        auto* node = static_cast<QSGSimpleTextureNode*>(old);
        if (!node) {
            QImage image(1280, 720, QImage::Format_RGB32);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 1280, 720);
            gradient.setColorAt(0, QColor(30, 60, 120));
            gradient.setColorAt(1, QColor(200, 180, 90));
            painter.fillRect(image.rect(), gradient);
            painter.end();
            node = new QSGSimpleTextureNode();
            node->setTexture(window()->createTextureFromImage(image));
            node->setOwnsTexture(true);
            node->setFiltering(QSGTexture::Linear);
        }
        node->setRect(boundingRect());
        return node;
    }
};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const char* kScene = R"(
import QtQuick
import DrawFloor
Rectangle {
    color: "#05080e"
    Rectangle {
        width: 4; height: 4; color: "white"
        NumberAnimation on x { from: 0; to: 100; duration: 1000; loops: Animation.Infinite }
    }
    FloorPicture {
        visible: withPicture
        anchors.centerIn: parent
        width: 1280; height: 720
        NumberAnimation on anchors.horizontalCenterOffset { from: 0; to: 0.5; duration: 1000; loops: Animation.Infinite }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    std::string scene = "clear";
    int seconds = 8, width = 1280, height = 800;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--scene")) scene = argv[i + 1];
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    }
    if ((scene != "clear" && scene != "picture") || seconds <= 0 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: draw_floor_bench [--scene clear|picture] [--seconds S] [--size WxH]\n");
        return 2;
    }
    // As the application's windows; the scene graph is the environment's (or Qt's default), not
    // chosen by the probe, so that each can be measured.
    korvalen::platform::Presentation::prepare();
    QGuiApplication app(argc, argv);
    qmlRegisterType<FloorPicture>("DrawFloor", 1, 0, "FloorPicture");

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(view.engine());
    component.setData(QByteArray(kScene).replace("withPicture", scene == "picture" ? "true" : "false"),
                      QUrl(QStringLiteral("draw_floor.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    view.setContent(QUrl(), &component, root);
    view.resize(width, height);

    // Render thread: named once, read by the UI thread at the end.
    std::mutex rendererMutex;
    std::string renderer;
    QObject::connect(&view, &QQuickWindow::beforeRendering, &view, [&] {
        std::lock_guard lock(rendererMutex);
        if (!renderer.empty()) return;
        renderer = "Qt Quick software (raster)";
        if (QOpenGLContext* gl = QOpenGLContext::currentContext()) {
            const auto* name = gl->functions()->glGetString(GL_RENDERER);
            renderer = name ? reinterpret_cast<const char*>(name) : "OpenGL";
        }
    }, Qt::DirectConnection);
    std::atomic<int> swaps{0};
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&swaps] { swaps.fetch_add(1); }, Qt::DirectConnection);
    view.show();

    // Two seconds to settle (shader compilation, first allocations), then the measured span.
    double cpuStart = 0;
    QTimer::singleShot(2000, &app, [&] {
        swaps = 0;
        cpuStart = processCpuSeconds();
        QTimer::singleShot(seconds * 1000, &app, [&] {
            const double cpu = processCpuSeconds() - cpuStart;
            std::lock_guard lock(rendererMutex);
            std::printf("{\"scene\":\"%s\",\"size\":\"%dx%d\",\"swaps_per_s\":%.1f,\"cpu_s_per_min\":%.1f,\"renderer\":\"%s\"}\n",
                        scene.c_str(), width, height, swaps.load() / double(seconds), cpu / seconds * 60,
                        renderer.c_str());
            app.quit();
        });
    });
    return app.exec();
}

#include "draw_floor_bench.moc"
