// The status pill: a dot (filled green while the remote machine takes input, otherwise an
// empty ring) and one line of status. It takes every pointer and wheel event over it, so none
// reaches the picture beneath; a click is its own `clicked`.
import QtQuick

Rectangle {
    id: pill

    property bool controlling: false
    property string text
    signal clicked()

    width: row.implicitWidth + 20
    height: row.implicitHeight + 10
    radius: height / 2
    color: Qt.rgba(0, 0, 0, 0.55)

    InputShield {
        anchors.fill: parent
        onClicked: pill.clicked()
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Rectangle {
            objectName: "statusDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 8; height: 8; radius: 4
            color: pill.controlling ? "#3FB26F" : "transparent"
            border.width: pill.controlling ? 0 : 1.5
            border.color: Qt.rgba(1, 1, 1, 0.5)
        }
        Text {
            objectName: "statusPillText"
            text: pill.text
            font.pixelSize: 12
            color: Qt.rgba(1, 1, 1, 0.85)
        }
    }
}
