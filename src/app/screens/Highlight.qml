// A button's hover, press and keyboard-focus marks, drawn on the button itself: a white wash over
// its face (8 % lit, 16 % pressed) and, while it has keyboard focus, a white ring 3 px outside it.
// It stands in for the style's ripple, which the software scene graph (every machine without a
// GPU) draws at the window's top-left corner: the ripple adds its nodes under a plain node, whose
// place that renderer does not keep. The same marks on both scene graphs, and a focus that shows.
import QtQuick
import QtQuick.Templates as T

Item {
    id: marks
    required property T.AbstractButton control
    // The face's corner radius; the ring follows it.
    property real radius: 0
    // Lit: hovered, for a menu item its being the current one.
    property bool lit: control.hovered

    anchors.fill: parent

    Rectangle {
        objectName: "wash"
        anchors.fill: parent
        radius: marks.radius
        color: "white"
        opacity: !marks.control.enabled ? 0 : marks.control.down ? 0.16 : marks.lit ? 0.08 : 0
    }
    Rectangle {
        objectName: "focusRing"
        visible: marks.control.visualFocus
        anchors { fill: parent; margins: -3 }
        radius: marks.radius + 3
        color: "transparent"
        border.width: 2
        border.color: "white"
    }
}
