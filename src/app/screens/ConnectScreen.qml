import QtQuick
import QtQuick.Controls

Page {
    objectName: "connectScreen"
    background: Rectangle { color: "#16181D" }
    Label { anchors.centerIn: parent; text: "Korvalen" }
}
