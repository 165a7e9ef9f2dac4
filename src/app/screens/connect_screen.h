#pragma once
// The connect screen's state: the three form texts, the busy flag, the error line and the
// update banner's content, and the connect action. ConnectScreen.qml lays it out; the page
// item is handed in as `screen` so the state can clear the form's focus, find the first frame
// and open the session page through the screen's openSessionPage(session, deviceCode).

#include "services/update_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korvalen {

class SessionInfo;

class ConnectScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QQuickItem* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY serverTextChanged)
    Q_PROPERTY(QString deviceCodeText READ deviceCodeText WRITE setDeviceCodeText NOTIFY deviceCodeTextChanged)
    Q_PROPERTY(QString passwordText READ passwordText WRITE setPasswordText NOTIFY passwordTextChanged)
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

    explicit ConnectScreenState(QObject* parent = nullptr);
    ~ConnectScreenState() override;

    QQuickItem* screen() const { return _screen; }
    void setScreen(QQuickItem* screen);
    QString serverText() const { return _serverController; }
    void setServerText(const QString& text);
    QString deviceCodeText() const { return _deviceCodeController; }
    void setDeviceCodeText(const QString& text);
    QString passwordText() const { return _passwordController; }
    void setPasswordText(const QString& text);

    bool busy() const { return _busy; }
    bool hasError() const { return _error.has_value(); }
    QString error() const { return _error.value_or(QString()); }
    bool hasUpdate() const { return _update.has_value(); }
    QString updateTitle() const;
    QString updateNotes() const;
    QString versionText() const;

    // The connect action; the button calls it only while not busy, Enter in the password
    // field at any time.
    Q_INVOKABLE void connectSession();
    // The banner's buttons.
    Q_INVOKABLE void openDownload();
    Q_INVOKABLE void dismissUpdate();
    // The field filter: digits kept, everything else dropped, cut to maxLength.
    Q_INVOKABLE QString digitsOnly(const QString& text, int maxLength) const;

    void classBegin() override {}
    void componentComplete() override;

signals:
    void screenChanged();
    void serverTextChanged();
    void deviceCodeTextChanged();
    void passwordTextChanged();
    void busyChanged();
    void errorChanged();
    void updateChanged();

private:
    QCoro::Task<void> _connect();
    QCoro::Task<void> _openSession(SessionInfo session, QString deviceCode);
    QCoro::Task<void> _checkUpdate();
    void _scheduleUpdateCheck();
    void _clearFocus();
    void _setBusy(bool busy);
    void _setError(std::optional<QString> error);
    void _setUpdate(std::optional<UpdateInfo> update);

    QPointer<QQuickItem> _screen;
    QString _serverController;
    QString _deviceCodeController;
    QString _passwordController;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<UpdateInfo> _update;
    bool _updateScheduled = false;
    bool _started = false;
};

}  // namespace korvalen
