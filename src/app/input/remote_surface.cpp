#include "remote_surface.h"

#include "input/js_keyboard.h"
#include "input/physical_key.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QStyleHints>
#include <QWheelEvent>

namespace korvalen {

namespace {
constexpr qreal kLinePixels = 20;  // one text line of the usual 13-14 px desktop font
constexpr qreal kNotchUnits = 120;  // angleDelta of one wheel notch
}  // namespace

qreal wheelPixelsPerNotch() {
    const int lines = QGuiApplication::styleHints()->wheelScrollLines();
    return (lines > 0 ? lines : 3) * kLinePixels;
}

std::optional<QPointF> scrollDeltaFromWheel(QPoint angleDelta, QPoint pixelDelta,
                                            Qt::ScrollPhase phase, qreal pixelsPerNotch) {
    if (phase == Qt::ScrollMomentum) return std::nullopt;
    const QPointF toolkit = !pixelDelta.isNull() ? QPointF(pixelDelta)
                                                 : QPointF(angleDelta) * (pixelsPerNotch / kNotchUnits);
    if (toolkit.isNull()) return std::nullopt;
    // 0.0 - v rather than -v: an unmoved axis stays 0.0, not -0.0, on the wire.
    return QPointF(0.0 - toolkit.x(), 0.0 - toolkit.y());
}

std::optional<RemoteKey> remoteKeyOf(const QKeyEvent& event) {
    const bool press = event.type() == QEvent::KeyPress;
    const bool repeat = event.isAutoRepeat();
    if (!press && repeat) return std::nullopt;
    RemoteKey key;
    key.kind = !press ? RemoteKey::Kind::Up : repeat ? RemoteKey::Kind::Repeat : RemoteKey::Kind::Down;
    key.label = keyLabel(event);
    key.code = jsCodeFromHidUsage(hidUsageFromKeyEvent(event));
    if (key.code.isEmpty()) key.code = key.label;
    if (key.code.isEmpty()) return std::nullopt;
    key.modifiers = modifierStateOf(event);
    key.f11 = isKeyF11(event);
    key.escape = isKeyEscape(event);
    return key;
}

RemoteSurface::RemoteSurface(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setFlag(ItemAcceptsInputMethod, false);
    setActiveFocusOnTab(false);
}

RemoteSurface::~RemoteSurface() { QObject::disconnect(_windowActive); }

bool RemoteSurface::event(QEvent* event) {
    // Every key belongs to the remote machine: no local shortcut, no Tab traversal.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void RemoteSurface::keyPressEvent(QKeyEvent* event) { _takeKey(event); }
void RemoteSurface::keyReleaseEvent(QKeyEvent* event) { _takeKey(event); }

void RemoteSurface::_takeKey(QKeyEvent* event) {
    // The release half of an auto-repeat pair is taken and dropped; a key with neither a code
    // nor a label is left to the toolkit.
    const bool repeatRelease = event->type() == QEvent::KeyRelease && event->isAutoRepeat();
    const auto remote = remoteKeyOf(*event);
    event->setAccepted(remote || repeatRelease);
    if (remote) emit key(*remote);
}

void RemoteSurface::focusOutEvent(QFocusEvent* event) {
    QQuickItem::focusOutEvent(event);
    emit focusLost();
}

void RemoteSurface::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // A click gives the keyboard to the remote machine, whatever the button.
    forceActiveFocus(Qt::MouseFocusReason);
    // Only the first button of a gesture starts it; the others pressed meanwhile change nothing.
    if (_inGesture || (event->buttons() & ~event->button()) != Qt::NoButton) return;
    _inGesture = true;
    emit pointerPressed(event->position(), event->buttons());
}

void RemoteSurface::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (_inGesture) emit pointerMoved(event->position());
}

void RemoteSurface::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!_inGesture || event->buttons() != Qt::NoButton) return;
    _inGesture = false;
    emit pointerReleased(event->position());
}

void RemoteSurface::mouseUngrabEvent() {
    // Called after every last release too; only a grab lost mid-gesture is a cancel.
    if (!_inGesture) return;
    _inGesture = false;
    emit pointerCanceled();
}

void RemoteSurface::hoverEnterEvent(QHoverEvent* event) {
    event->accept();
    // Qt 6.4 still hands a disabled item the hover that enters it.
    if (!_inGesture && isEnabled()) emit pointerHovered(event->position());
}

void RemoteSurface::hoverMoveEvent(QHoverEvent* event) {
    event->accept();
    if (!_inGesture && isEnabled()) emit pointerHovered(event->position());
}

void RemoteSurface::wheelEvent(QWheelEvent* event) {
    // Taken in the whole area, also when it sends nothing, so that no item behind scrolls.
    event->accept();
    const auto delta = scrollDeltaFromWheel(event->angleDelta(), event->pixelDelta(), event->phase(),
                                            wheelPixelsPerNotch());
    if (delta) emit scrolled(delta->x(), delta->y());
}

void RemoteSurface::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) _watchWindow(value.window);
}

void RemoteSurface::_watchWindow(QQuickWindow* window) {
    QObject::disconnect(_windowActive);
    if (!window) return;
    // A deactivated window delivers no key releases: the agent must not keep keys held.
    _windowActive = QObject::connect(window, &QWindow::activeChanged, this, [this, window] {
        if (!window->isActive()) emit focusLost();
    });
}

}  // namespace korvalen
