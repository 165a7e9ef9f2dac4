// Stands in for the session page until the real one is in place: shows the session and
// returns to the connect screen on "断开".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Korvalen

Page {
    id: page
    objectName: "sessionStandIn"
    background: Rectangle { color: "#16181D" }

    property SessionHandle session
    property string deviceCode

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Label {
            objectName: "sessionIdText"
            text: "会话 " + (page.session ? page.session.sessionId : "") + " · 设备 " + page.deviceCode
        }
        Button {
            objectName: "disconnectButton"
            Layout.alignment: Qt.AlignHCenter
            text: "断开"
            onClicked: page.StackView.view.pop()
        }
    }
}
