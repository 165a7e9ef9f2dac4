#pragma once
// The connect screen's state: the three form texts, the busy flag, the error line and the
// update banner's content, and the connect action. ConnectScreen.qml lays it out and hands in
// its window (the update check waits for its first frame). A created session leaves as
// sessionCreated; the page pushes the session page for it and tells sessionClosed when that page
// is gone. Until then the state stays busy.

#include "models/session_handle.h"
#include "services/update_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korvalen {

class ConnectScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY serverTextChanged)
    Q_PROPERTY(QString deviceCodeText READ deviceCodeText NOTIFY deviceCodeTextChanged)
    Q_PROPERTY(QString passwordText READ passwordText NOTIFY passwordTextChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY updateChanged)
    Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY updateChanged)
    Q_PROPERTY(QString updateNotes READ updateNotes NOTIFY updateChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    static constexpr int deviceCodeLength = 9;
    static constexpr int passwordLength = 6;
    // The field a refused code or password points at.
    enum Field { DeviceCodeField, PasswordField };
    Q_ENUM(Field)

    explicit ConnectScreenState(QObject* parent = nullptr);
    ~ConnectScreenState() override;

    QQuickWindow* window() const { return _window; }
    void setWindow(QQuickWindow* window);
    QString serverText() const { return _serverController; }
    void setServerText(const QString& text);
    QString deviceCodeText() const { return _deviceCodeController; }
    QString passwordText() const { return _passwordController; }

    bool busy() const { return _busy; }
    bool hasError() const { return _error.has_value(); }
    QString error() const { return _error.value_or(QString()); }
    bool hasUpdate() const { return _update.has_value(); }
    QString updateTitle() const;
    QString updateNotes() const;
    QString versionText() const;

    // The connect action, for the button and for Enter in the password field. While an attempt
    // or its session is under way a submit starts nothing and gives false.
    Q_INVOKABLE bool connectSession();
    // The session page of `session` has left the stack: the form is ready again.
    Q_INVOKABLE void sessionClosed(korvalen::SessionHandle* session);
    // Ends the hover of a control of the page that says it is hovered while the pointer is
    // elsewhere. Qt 6.4 sends no leave to an item under a page pushed over it: the field the
    // pointer rested on when a session began kept its bright underline after the session.
    Q_INVOKABLE void dropStaleHover(QQuickItem* control);
    // The banner's buttons.
    Q_INVOKABLE void openDownload();
    Q_INVOKABLE void dismissUpdate();
    // The digit fields' filter, given a field's text and caret after an edit: keeps what the
    // filter lets through (deviceCodeText, passwordText), which the field then shows, and gives
    // the caret for it.
    Q_INVOKABLE int editDeviceCode(const QString& text, int caret);
    Q_INVOKABLE int editPassword(const QString& text, int caret);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void windowChanged();
    void serverTextChanged();
    void deviceCodeTextChanged();
    void passwordTextChanged();
    void busyChanged();
    void errorChanged();
    void updateChanged();
    // A session was created: the page pushes the session page with these two.
    void sessionCreated(korvalen::SessionHandle* session, const QString& deviceCode);
    // A code or password the connect action refused: the page puts the caret in its field.
    void fixField(korvalen::ConnectScreenState::Field field);

private:
    QCoro::Task<void> _connect();
    QCoro::Task<void> _checkUpdate();
    void _scheduleUpdateCheck();
    void _setBusy(bool busy);
    void _setError(std::optional<QString> error);
    void _setUpdate(std::optional<UpdateInfo> update);

    QPointer<QQuickWindow> _window;
    QString _serverController;
    QString _deviceCodeController;
    QString _passwordController;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<UpdateInfo> _update;
    QPointer<SessionHandle> _session;  // the open session page's record
    bool _updateScheduled = false;
    bool _started = false;
};

}  // namespace korvalen
