// The application shell: one dark theme seeded from the accent green, the connect screen as home.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Item {
    id: root
    objectName: "korvalenApp"

    readonly property string title: "Korvalen"
    readonly property color seedColor: "#3FB26F"
    readonly property color pageBackground: "#16181D"

    Material.theme: Material.Dark
    Material.accent: seedColor
    Material.primary: seedColor
    Material.background: pageBackground

    StackView {
        id: pages
        objectName: "pages"
        anchors.fill: parent
        initialItem: ConnectScreen {}
    }
}
