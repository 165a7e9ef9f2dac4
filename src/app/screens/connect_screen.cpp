/*
 * Takes the connect form from typed digits to a session and back to a ready form. Edits are
 * filtered into the stored texts; connectSession starts _connect, which checks them, requests a
 * session and emits sessionCreated with a handle. The form is then released only when
 * sessionClosed receives that same handle. Separately, one update check runs after a frame of the
 * window and fills the banner.
 */
#include "screens/connect_screen.h"

#include "models/connect_screen_texts.h"
#include "models/session_handle.h"
#include "models/text_rules.h"
#include "platform/system_open.h"
#include "services/api_client.h"
#include "services/selftest.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHoverEvent>
#include <QQmlEngine>
#include <QQuickItem>

namespace korvalen {

ConnectScreenState::ConnectScreenState(QObject* parent)
    : QObject(parent), _serverController(QString::fromLatin1(ApiClient::defaultServerUrl)) {}

ConnectScreenState::~ConnectScreenState() = default;

void ConnectScreenState::setWindow(QQuickWindow* window) {
    if (_window == window) return;
    _window = window;
    emit windowChanged();
    // The window can arrive before or after componentComplete; whichever comes second gets the
    // check scheduled.
    if (_started) _scheduleUpdateCheck();
}

void ConnectScreenState::setServerText(const QString& text) {
    if (_serverController == text) return;
    _serverController = text;
    emit serverTextChanged();
}

QString ConnectScreenState::updateTitle() const {
    if (!_update) return {};
    return connectScreenTexts().updateFound.arg(_update->latestVersion, QString::fromLatin1(appVersion));
}

QString ConnectScreenState::updateNotes() const { return _update ? _update->notes : QString(); }

QString ConnectScreenState::versionText() const {
    return connectScreenTexts().version.arg(QString::fromLatin1(appVersion));
}

int ConnectScreenState::editDeviceCode(const QString& text, int caret) {
    const text::DigitsEdit edit = text::editDigits(_deviceCodeController, text, caret, deviceCodeLength);
    // The change signal goes out only when the filtered text differs from the stored one, but the
    // caret is returned either way.
    if (edit.text != _deviceCodeController) {
        _deviceCodeController = edit.text;
        emit deviceCodeTextChanged();
    }
    return edit.caret;
}

int ConnectScreenState::editPassword(const QString& text, int caret) {
    const text::DigitsEdit edit = text::editDigits(_passwordController, text, caret, passwordLength);
    if (edit.text != _passwordController) {
        _passwordController = edit.text;
        emit passwordTextChanged();
    }
    return edit.caret;
}

// The start-up point: the self-test instead of everything else, or one update check after the
// first frame.
void ConnectScreenState::componentComplete() {
    // Set even for a self-test run; _scheduleUpdateCheck asks about the self-test again, so a
    // window set later starts no check.
    _started = true;
    if (SelfTest::enabled()) {
        SelfTest::run();  // runs on by itself and ends the process
        return;
    }
    _scheduleUpdateCheck();
}

void ConnectScreenState::_scheduleUpdateCheck() {
    // The flag is never cleared, so a change of window later does not bring a second check.
    if (_updateScheduled || !_window || SelfTest::enabled()) return;
    _updateScheduled = true;
    // frameSwapped comes from the render thread when there is one; the context object brings it
    // onto the UI thread.
    connect(_window, &QQuickWindow::frameSwapped, this, [this] { _checkUpdate(); },
            Qt::SingleShotConnection);
    // Asks for a frame, so that frameSwapped comes even if the window has nothing new to draw.
    _window->update();
}

QCoro::Task<void> ConnectScreenState::_checkUpdate() {
    // The screen can be destroyed while the request is out, so this pointer is tested after the
    // wait, before a member is touched.
    QPointer<ConnectScreenState> self(this);
    const QString base = ApiClient::normalizeBase(ApiClient::effectiveServerText(_serverController));
    std::optional<UpdateInfo> update = co_await UpdateService::check(base);
    if (!self) co_return;
    _setUpdate(std::move(update));
}

void ConnectScreenState::dropStaleHover(QQuickItem* control) {
    // A control without a "hovered" property gives an invalid variant, which reads as false and
    // ends here.
    if (!control || !control->window() || !control->property("hovered").toBool()) return;
    const QPointF at = control->mapFromGlobal(QCursor::pos());
    if (control->contains(at)) return;  // really under the pointer
    const QPointF scene = control->mapToScene(at);
    QHoverEvent leave(QEvent::HoverLeave, scene, QCursor::pos(), scene);
    // Sent straight to the control and handled before the call returns, so the event can live on
    // the stack.
    QCoreApplication::sendEvent(control, &leave);
}

void ConnectScreenState::openDownload() {
    const QString url = _update ? _update->downloadUrl : QString();
    if (url.isEmpty()) return;
    platform::SystemOpen::open(url);  // a failure to start it is not shown
}

void ConnectScreenState::dismissUpdate() { _setUpdate(std::nullopt); }

bool ConnectScreenState::connectSession() {
    // One attempt at a time: a second Enter during a slow request would open a second session
    // page and signalling link for the same device.
    if (_busy) return false;
    // The task runs at once up to its first wait, so busy is already set on return unless a field
    // was refused. The true below therefore means that the submit was taken up, even when it ended
    // in a field error.
    _connect();
    return true;
}

QCoro::Task<void> ConnectScreenState::_connect() {
    const QString deviceCode = text::trimWhiteSpace(_deviceCodeController);
    const QString password = text::trimWhiteSpace(_passwordController);
    // The code is checked before the password, so when both are wrong only the code's field is
    // pointed at. Both refusals return before busy is set, which leaves the form ready for another
    // try.
    if (!text::isDigits(deviceCode, deviceCodeLength)) {
        _setError(connectScreenTexts().enterDeviceCode);
        emit fixField(DeviceCodeField);
        co_return;
    }
    if (!text::isDigits(password, passwordLength)) {
        _setError(connectScreenTexts().enterPassword);
        emit fixField(PasswordField);
        co_return;
    }
    _setBusy(true);
    _setError(std::nullopt);

    QPointer<ConnectScreenState> self(this);
    try {
        // Inside the try, so that a standard exception thrown while preparing the address also
        // reaches the error line and frees the form.
        const QString base = ApiClient::normalizeBase(ApiClient::effectiveServerText(_serverController));
        SessionInfo session = co_await ApiClient::createSession(base, deviceCode, password);
        if (!self) co_return;
        // Busy until the page says its session page has gone (sessionClosed).
        _session = new SessionHandle(std::move(session), this);
        // The handle stays a child of this object until sessionClosed; the QML engine's garbage
        // collector must not delete it while the page uses it.
        QQmlEngine::setObjectOwnership(_session, QQmlEngine::CppOwnership);
        emit sessionCreated(_session, deviceCode);
        // Leaves before the release at the end, so busy stays set for the whole session.
        co_return;
    } catch (const ApiException& refusal) {
        // A refusal is shown in its own words; the other failures below get the general text in
        // front.
        if (self) _setError(refusal.message);
    } catch (const std::exception& error) {
        if (self) _setError(connectScreenTexts().connectFailed + QString::fromUtf8(error.what()));
    }
    // Reached only after a failure, when no session page exists that could release the form.
    if (self) _setBusy(false);
}

void ConnectScreenState::sessionClosed(SessionHandle* session) {
    if (!session || session != _session) return;  // not the page of the session under way
    // Deletion waits for the event loop, because the calling QML may still be using the handle
    // during this call.
    _session->deleteLater();
    // Cleared at once, so a repeated call for the same session fails the test above and cannot
    // release a later attempt.
    _session = nullptr;
    _setBusy(false);
}

void ConnectScreenState::_setBusy(bool busy) {
    if (_busy == busy) return;
    _busy = busy;
    emit busyChanged();
}

void ConnectScreenState::_setError(std::optional<QString> error) {
    if (_error == error) return;
    _error = std::move(error);
    emit errorChanged();
}

void ConnectScreenState::_setUpdate(std::optional<UpdateInfo> update) {
    // Only going from no update to no update is silent; replacing one update with another signals
    // without comparing them.
    if (!_update && !update) return;
    _update = std::move(update);
    emit updateChanged();
}

}  // namespace korvalen
