#pragma once
// The main window: the UI engine's view in a 1280 x 800 window, minimum 960 x 600, centred,
// titled from the bundle version, answering the window channel. On a screen too small for that
// (1366 x 768, or 2560 x 1600 at scale 2 with a menu bar) the first size is capped so that the
// whole frame, title bar included, fits the screen's available area.

#include <QMargins>
#include <QQuickView>
#include <QRect>

#include <memory>

namespace korvalen::host {

class MainWindow {
public:
    static constexpr QSize contentSize{1280, 800};
    static constexpr QSize minimumSize{960, 600};

    MainWindow();
    ~MainWindow();
    void awakeFromNib();
    QQuickView* view() const { return _view.get(); }

    // The content's first place: `content` capped so that it and the window's `frame` fit in
    // `available`, the frame centred there.
    static QRect firstGeometry(QSize content, QRect available, QMargins frame);

private:
    void _place();

    std::unique_ptr<QQuickView> _view;
};

}  // namespace korvalen::host
