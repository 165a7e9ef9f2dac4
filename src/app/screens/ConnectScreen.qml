// The home page: server address, device code and temporary password, the connect button and
// its error line, the update banner's place and the version line.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvalen

Page {
    id: page
    objectName: "connectScreen"
    background: Rectangle { color: "#16181D" }

    readonly property color dimmedWhite: Qt.rgba(1, 1, 1, 0.62)
    readonly property color dimWhite: Qt.rgba(1, 1, 1, 0.38)

    // The page pushed for a created session; its state closes it with the stack's pop().
    Component {
        id: sessionPage
        SessionScreen {}
    }

    // Called by the state; gives the pushed page, whose destruction ends the wait.
    function openSessionPage(session, deviceCode) {
        return page.StackView.view.push(sessionPage, { session: session, deviceCode: deviceCode })
    }

    ConnectScreenState {
        id: connectState
        objectName: "connectScreenState"
        screen: page
    }

    // Drops every character that is not a digit, typed or pasted, and cuts to maxLength,
    // keeping the caret after the digits that stood before it.
    function filterDigits(field, maxLength) {
        const filtered = connectState.digitsOnly(field.text, maxLength)
        if (filtered === field.text)
            return
        const caret = connectState.digitsOnly(field.text.substring(0, field.cursorPosition), maxLength).length
        field.text = filtered
        field.cursorPosition = Math.min(caret, filtered.length)
    }

    ColumnLayout {
        id: form
        objectName: "connectForm"
        anchors.centerIn: parent
        width: Math.min(380, page.width - 48)
        spacing: 10

        Label {
            objectName: "titleText"
            Layout.fillWidth: true
            text: "Korvalen"
            font.pixelSize: 30
            font.bold: true
        }
        Label {
            objectName: "subtitleText"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: "Mac 控制端 · Intel x64 · VideoToolbox 硬解"
            color: page.dimmedWhite
            wrapMode: Text.Wrap
        }

        Rectangle {
            id: banner
            objectName: "updateBanner"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            visible: connectState.hasUpdate
            implicitHeight: bannerContent.implicitHeight + 24
            color: "#22362B"
            border.color: "#3FB26F"
            border.width: 1
            radius: 8

            ColumnLayout {
                id: bannerContent
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6
                Label {
                    objectName: "updateTitleText"
                    Layout.fillWidth: true
                    text: connectState.updateTitle
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "updateNotesText"
                    Layout.fillWidth: true
                    visible: connectState.updateNotes !== ""
                    text: connectState.updateNotes
                    font.pixelSize: 12
                    color: page.dimmedWhite
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    spacing: 8
                    Button {
                        objectName: "downloadButton"
                        text: "下载新版本"
                        highlighted: true
                        onClicked: connectState.openDownload()
                    }
                    Button {
                        objectName: "laterButton"
                        text: "稍后"
                        flat: true
                        onClicked: connectState.dismissUpdate()
                    }
                }
            }
        }

        Label {
            objectName: "serverLabel"
            text: "信令服务器"
            color: page.dimmedWhite
        }
        TextField {
            id: serverField
            objectName: "serverField"
            Layout.fillWidth: true
            text: connectState.serverText
            selectByMouse: true
            onTextChanged: connectState.serverText = text
        }

        Label {
            objectName: "deviceCodeLabel"
            text: "设备码"
            color: page.dimmedWhite
        }
        TextField {
            id: deviceCodeField
            objectName: "deviceCodeField"
            Layout.fillWidth: true
            placeholderText: "9 位设备码"
            selectByMouse: true
            inputMethodHints: Qt.ImhDigitsOnly
            onTextChanged: {
                page.filterDigits(deviceCodeField, 9)
                connectState.deviceCodeText = text
            }
        }

        Label {
            objectName: "passwordLabel"
            text: "临时密码"
            color: page.dimmedWhite
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            placeholderText: "6 位临时密码"
            selectByMouse: true
            echoMode: TextInput.Password
            passwordCharacter: "•"
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onTextChanged: {
                page.filterDigits(passwordField, 6)
                connectState.passwordText = text
            }
            // Enter connects at any time, also while an attempt is running.
            onAccepted: connectState.connectSession()
        }

        Button {
            objectName: "connectButton"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: connectState.busy ? "连接中…" : "连接"
            enabled: !connectState.busy
            highlighted: true
            onClicked: connectState.connectSession()
        }

        Label {
            objectName: "errorText"
            Layout.fillWidth: true
            visible: connectState.hasError
            text: connectState.error
            color: "#D4574B"
            wrapMode: Text.Wrap
        }

        Label {
            objectName: "versionText"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: connectState.versionText
            font.pixelSize: 12
            color: page.dimWhite
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
