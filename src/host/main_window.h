#pragma once
// The main window: the UI engine's view in a 1280 x 800 window, minimum 960 x 600, centred,
// titled from the bundle version, answering the window channel.

#include <QQuickView>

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

private:
    std::unique_ptr<QQuickView> _view;
};

}  // namespace korvalen::host
