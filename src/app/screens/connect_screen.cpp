#include "screens/connect_screen.h"

#include "models/session_handle.h"
#include "models/text_rules.h"
#include "platform/pending.h"
#include "platform/system_open.h"
#include "services/api_client.h"
#include "services/selftest.h"

#include <QQmlEngine>
#include <QQuickWindow>

#include <stdexcept>

namespace korvalen {

ConnectScreenState::ConnectScreenState(QObject* parent)
    : QObject(parent), _serverController(QString::fromLatin1(ApiClient::defaultServerUrl)) {}

ConnectScreenState::~ConnectScreenState() = default;

void ConnectScreenState::setScreen(QQuickItem* screen) {
    if (_screen == screen) return;
    _screen = screen;
    emit screenChanged();
    if (_started) _scheduleUpdateCheck();
}

void ConnectScreenState::setServerText(const QString& text) {
    if (_serverController == text) return;
    _serverController = text;
    emit serverTextChanged();
}

void ConnectScreenState::setDeviceCodeText(const QString& text) {
    if (_deviceCodeController == text) return;
    _deviceCodeController = text;
    emit deviceCodeTextChanged();
}

void ConnectScreenState::setPasswordText(const QString& text) {
    if (_passwordController == text) return;
    _passwordController = text;
    emit passwordTextChanged();
}

QString ConnectScreenState::updateTitle() const {
    if (!_update) return {};
    return QStringLiteral("发现新版本 v") + _update->latestVersion + QStringLiteral("（当前 v") +
           QString::fromLatin1(appVersion) + QStringLiteral("）");
}

QString ConnectScreenState::updateNotes() const { return _update ? _update->notes : QString(); }

QString ConnectScreenState::versionText() const {
    return QStringLiteral("版本 v") + QString::fromLatin1(appVersion);
}

QString ConnectScreenState::digitsOnly(const QString& text, int maxLength) const {
    return text::digitsOnly(text, maxLength);
}

// The start-up point: the self-test instead of everything else, or one update check after the
// first frame.
void ConnectScreenState::componentComplete() {
    _started = true;
    if (SelfTest::enabled()) {
        SelfTest::run();  // runs on by itself and ends the process
        return;
    }
    _scheduleUpdateCheck();
}

void ConnectScreenState::_scheduleUpdateCheck() {
    if (_updateScheduled || !_screen || SelfTest::enabled()) return;
    QQuickWindow* window = _screen->window();
    if (!window) {
        connect(_screen, &QQuickItem::windowChanged, this, &ConnectScreenState::_scheduleUpdateCheck,
                Qt::UniqueConnection);
        return;
    }
    _updateScheduled = true;
    disconnect(_screen, &QQuickItem::windowChanged, this, &ConnectScreenState::_scheduleUpdateCheck);
    // frameSwapped comes from the render thread when there is one; the context object brings it
    // onto the UI thread.
    connect(window, &QQuickWindow::frameSwapped, this, [this] { _checkUpdate(); },
            Qt::SingleShotConnection);
    window->update();
}

QCoro::Task<void> ConnectScreenState::_checkUpdate() {
    QPointer<ConnectScreenState> self(this);
    const QString base = ApiClient::normalizeBase(ApiClient::effectiveServerText(_serverController));
    std::optional<UpdateInfo> update = co_await UpdateService::check(base);
    if (!self) co_return;
    _setUpdate(std::move(update));
}

void ConnectScreenState::openDownload() {
    const QString url = _update ? _update->downloadUrl : QString();
    if (url.isEmpty()) return;
    platform::SystemOpen::open(url);  // a failure to start it is not shown
}

void ConnectScreenState::dismissUpdate() { _setUpdate(std::nullopt); }

void ConnectScreenState::connectSession() { _connect(); }

QCoro::Task<void> ConnectScreenState::_connect() {
    _clearFocus();
    const QString deviceCode = text::trimWhiteSpace(_deviceCodeController);
    const QString password = text::trimWhiteSpace(_passwordController);
    if (!text::isDigits(deviceCode, deviceCodeLength)) {
        _setError(QStringLiteral("请输入 9 位设备码"));
        co_return;
    }
    if (!text::isDigits(password, passwordLength)) {
        _setError(QStringLiteral("请输入 6 位临时密码"));
        co_return;
    }
    _setBusy(true);
    _setError(std::nullopt);

    QPointer<ConnectScreenState> self(this);
    std::optional<QString> failure;
    try {
        const QString base = ApiClient::normalizeBase(ApiClient::effectiveServerText(_serverController));
        SessionInfo session = co_await ApiClient::createSession(base, deviceCode, password);
        if (!self) co_return;
        co_await _openSession(std::move(session), deviceCode);
        if (!self) co_return;
    } catch (const ApiException& refusal) {
        failure = refusal.message;
    } catch (const std::exception& error) {
        failure = QStringLiteral("连接失败：") + QString::fromUtf8(error.what());
    }
    if (!self) co_return;
    if (failure) _setError(std::move(failure));
    _setBusy(false);
}

// Pushes the session page on top of this screen and waits until it has been closed (popped
// and destroyed by its stack).
QCoro::Task<void> ConnectScreenState::_openSession(SessionInfo session, QString deviceCode) {
    if (!_screen) throw std::runtime_error("连接页面已关闭");
    QPointer<SessionHandle> handle = new SessionHandle(std::move(session), this);
    QQmlEngine::setObjectOwnership(handle, QQmlEngine::CppOwnership);

    QVariant pushed;
    const bool invoked = QMetaObject::invokeMethod(
        _screen, "openSessionPage", Q_RETURN_ARG(QVariant, pushed),
        Q_ARG(QVariant, QVariant::fromValue<QObject*>(handle.data())), Q_ARG(QVariant, deviceCode));
    QObject* page = pushed.value<QObject*>();
    if (!invoked || !page) {
        delete handle.data();
        throw std::runtime_error("无法打开会话页面");
    }

    platform::Pending<platform::Done> closed;
    // No context object: the page's end must reach the waiter even when this state is gone,
    // so the suspended frame is released.
    QObject::connect(page, &QObject::destroyed, [closed]() mutable { closed.resolve({}); });
    QPointer<ConnectScreenState> self(this);
    co_await closed;
    if (self && handle) handle->deleteLater();
}

void ConnectScreenState::_clearFocus() {
    if (!_screen || !_screen->window()) return;
    if (QQuickItem* focused = _screen->window()->activeFocusItem(); focused && focused != _screen &&
                                                                    _screen->isAncestorOf(focused))
        focused->setFocus(false);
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
    if (!_update && !update) return;
    _update = std::move(update);
    emit updateChanged();
}

}  // namespace korvalen
