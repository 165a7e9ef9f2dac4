// The session page: the remote picture filling the page, a status pill top left, the toolbar top
// right and, until the control channel is open, the status in the centre. All behaviour lives in
// SessionScreenState; this file only lays out and wires.
import QtQuick
import QtQuick.Controls
import Korvalen

Page {
    id: page
    objectName: "sessionScreen"

    property SessionHandle session
    property string deviceCode
    readonly property alias sessionState: controller

    // Material Icons, from the system font package.
    readonly property string iconFont: iconLoader.name
    readonly property color iconColor: "white"
    readonly property color iconDisabledColor: Qt.rgba(1, 1, 1, 0.28)

    background: Rectangle { color: "#05080E" }

    FontLoader {
        id: iconLoader
        source: "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    }

    SessionScreenState {
        id: controller
        session: page.session
        deviceCode: page.deviceCode
        focusNode: surface
        onCloseRequested: {
            if (page.StackView.view)
                page.StackView.view.pop()
        }
    }

    // The focus element of the whole page; its key events go to the remote machine.
    Item {
        id: surface
        objectName: "remote-surface"
        anchors.fill: parent
        focus: true
        Component.onCompleted: forceActiveFocus()

        Item {
            id: videoArea
            objectName: "videoArea"
            anchors.fill: parent
            onWidthChanged: controller.viewSize = Qt.size(width, height)
            onHeightChanged: controller.viewSize = Qt.size(width, height)
            Component.onCompleted: controller.viewSize = Qt.size(width, height)

            RTCVideoView {
                id: video
                objectName: "video"
                anchors.fill: parent
                renderer: controller.renderer
            }

            MouseArea {
                id: pointer
                objectName: "pointerArea"
                anchors.fill: parent
                acceptedButtons: Qt.AllButtons
                hoverEnabled: true
                // Only the first button of a gesture starts it; only the last release ends it.
                onPressed: (mouse) => {
                    if ((mouse.buttons & ~mouse.button) === 0)
                        controller.onPointerDown(Qt.point(mouse.x, mouse.y), mouse.buttons)
                }
                onReleased: (mouse) => {
                    if (mouse.buttons === 0)
                        controller.onPointerUp(Qt.point(mouse.x, mouse.y))
                }
                onPositionChanged: (mouse) => {
                    if (mouse.buttons !== 0)
                        controller.onPointerMove(Qt.point(mouse.x, mouse.y))
                    else
                        controller.onPointerHover(Qt.point(mouse.x, mouse.y))
                }
                onCanceled: controller.onPointerCancel()
            }

            RemoteScrollListener {
                objectName: "scrollListener"
                anchors.fill: parent
                onScroll: (dx, dy) => controller.onScroll(dx, dy)
            }
        }

        // Status pill.
        Rectangle {
            objectName: "statusPill"
            anchors { left: parent.left; top: parent.top; margins: 12 }
            width: pillRow.implicitWidth + 20
            height: pillRow.implicitHeight + 10
            radius: height / 2
            color: Qt.rgba(0, 0, 0, 0.55)
            Row {
                id: pillRow
                anchors.centerIn: parent
                spacing: 8
                Rectangle {
                    objectName: "statusDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8; height: 8; radius: 4
                    color: controller.controlOpen ? "#3FB26F" : "transparent"
                    border.width: controller.controlOpen ? 0 : 1.5
                    border.color: Qt.rgba(1, 1, 1, 0.5)
                }
                Text {
                    objectName: "statusPillText"
                    text: controller.statusText + " · " + controller.deviceCode
                    font.pixelSize: 12
                    color: Qt.rgba(1, 1, 1, 0.85)
                }
            }
        }

        // Toolbar.
        Rectangle {
            objectName: "toolbar"
            anchors { right: parent.right; top: parent.top; margins: 12 }
            width: tools.implicitWidth + 12
            height: tools.implicitHeight + 8
            radius: 10
            color: Qt.rgba(0, 0, 0, 0.55)
            Row {
                id: tools
                anchors.centerIn: parent
                spacing: 2

                ToolButton {
                    id: qualityButton
                    objectName: "qualityButton"
                    focusPolicy: Qt.NoFocus
                    ToolTip.text: "画质"
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    contentItem: Row {
                        spacing: 6
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\ue024"
                            font.family: page.iconFont
                            font.pixelSize: 20
                            color: page.iconColor
                        }
                        Text {
                            objectName: "qualityLabel"
                            anchors.verticalCenter: parent.verticalCenter
                            text: controller.presetLabel
                            font.pixelSize: 12
                            color: page.iconColor
                        }
                    }
                    onClicked: qualityMenu.open()

                    Menu {
                        id: qualityMenu
                        objectName: "qualityMenu"
                        y: qualityButton.height
                        onClosed: surface.forceActiveFocus()
                        Repeater {
                            model: controller.presets
                            MenuItem {
                                objectName: "preset_" + modelData.key
                                text: modelData.label
                                checkable: true
                                checked: modelData.key === controller.presetKey
                                onTriggered: {
                                    controller.pickPreset(modelData.key)
                                    // A click toggles `checked`; the mark follows the preset only.
                                    checked = Qt.binding(() => modelData.key === controller.presetKey)
                                }
                            }
                        }
                    }
                }

                IconButton {
                    objectName: "clipboardGetButton"
                    glyph: "\ue14f"
                    tip: "读取被控机剪贴板"
                    enabled: controller.controlOpen
                    onClicked: controller.requestClipboard()
                }
                IconButton {
                    objectName: "clipboardSendButton"
                    glyph: "\ue14d"
                    tip: "发送本机剪贴板到被控机"
                    enabled: controller.controlOpen
                    onClicked: controller.sendClipboard()
                }
                IconButton {
                    objectName: "fullscreenButton"
                    glyph: controller.fullscreen ? "\ue5d1" : "\ue5d0"
                    tip: controller.fullscreen ? "退出全屏" : "全屏"
                    onClicked: controller.toggleFullscreen()
                }
                IconButton {
                    objectName: "disconnectButton"
                    glyph: "\ue8ac"
                    tip: "断开"
                    onClicked: controller.disconnectSession()
                }
            }
        }

        // Status overlay while there is no control.
        Rectangle {
            objectName: "statusOverlay"
            visible: !controller.controlOpen
            anchors.centerIn: parent
            width: overlayText.implicitWidth + 40
            height: overlayText.implicitHeight + 24
            radius: 10
            color: Qt.rgba(0, 0, 0, 0.6)
            Text {
                id: overlayText
                objectName: "statusOverlayText"
                anchors.centerIn: parent
                text: controller.statusText
                font.pixelSize: 14
                color: "white"
            }
        }
    }

    // A compact toolbar button: a white glyph of size 20, the text only as its tooltip.
    component IconButton: ToolButton {
        property string glyph
        property string tip
        focusPolicy: Qt.NoFocus
        ToolTip.text: tip
        ToolTip.visible: hovered
        ToolTip.delay: 500
        contentItem: Text {
            text: parent.glyph
            font.family: page.iconFont
            font.pixelSize: 20
            color: parent.enabled ? page.iconColor : page.iconDisabledColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
