// Laid under a panel's content: takes every button, hover and wheel event that the content
// leaves (padding, gaps, disabled buttons), so that what lands on a panel stays with the panel
// and never reaches the remote picture beneath.
import QtQuick

MouseArea {
    acceptedButtons: Qt.AllButtons
    hoverEnabled: true
    preventStealing: true
    onWheel: (wheel) => wheel.accepted = true
}
