// The session page: the remote picture filling the page, a status pill top left, the toolbar top
// right and, while there is no control, the status in the centre. All behaviour lives in
// SessionScreenState; this file only lays out and wires. The panels float over the input surface
// as its siblings and take what lands on them: the surface sees only the picture's own events.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Templates as T
import Korvalen

Page {
    id: page
    objectName: "sessionScreen"

    property SessionHandle session
    property string deviceCode
    readonly property alias sessionState: controller

    background: Rectangle { color: "#05080E" }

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

    // The picture, and the keyboard focus, pointer and wheel of the remote machine.
    RemoteSurface {
        id: surface
        objectName: "remote-surface"
        anchors.fill: parent
        focus: true
        // While a pop-up is open the picture takes nothing: not even the hover beside it.
        enabled: !qualityMenu.visible
        Component.onCompleted: forceActiveFocus()
        onWidthChanged: controller.viewSize = Qt.size(width, height)
        onHeightChanged: controller.viewSize = Qt.size(width, height)

        RTCVideoView {
            objectName: "video"
            anchors.fill: parent
            renderer: controller.renderer
            // Without control (also while the path is interrupted) the last picture stays under
            // the overlay, dimmed.
            opacity: controller.controlling ? 1 : 0.45
        }
    }

    StatusPill {
        id: statusPill
        objectName: "statusPill"
        anchors { left: parent.left; top: parent.top; margins: 12 }
        controlling: controller.controlling
        text: controller.statusText + " · " + controller.deviceCode
        onClicked: controller.connectionPanel.open = !controller.connectionPanel.open
    }

    // The connection panel, made only while it is open: closed, it costs no layout and no drawing.
    Loader {
        objectName: "connectionPanelLoader"
        anchors { left: statusPill.left; top: statusPill.bottom; topMargin: 8 }
        active: controller.connectionPanel.open
        sourceComponent: ConnectionPanel { figures: controller.connectionPanel }
    }

    Rectangle {
        id: toolbar
        objectName: "toolbar"
        anchors { right: parent.right; top: parent.top; margins: 12 }
        width: tools.implicitWidth + 12
        height: tools.implicitHeight + 8
        radius: 10
        color: Qt.rgba(0, 0, 0, 0.55)

        InputShield { anchors.fill: parent }

        Row {
            id: tools
            anchors.centerIn: parent
            spacing: 2

            ToolButton {
                id: qualityButton
                objectName: "qualityButton"
                focusPolicy: Qt.NoFocus
                hoverEnabled: true
                background: ToolFace { control: qualityButton }
                ToolTip.text: "画质"
                ToolTip.visible: hovered && !qualityMenu.visible
                ToolTip.delay: 500
                contentItem: Row {
                    spacing: 6
                    ToolbarIcon {
                        objectName: "qualityIcon"
                        anchors.verticalCenter: parent.verticalCenter
                        source: Qt.resolvedUrl("icons/quality.svg")
                    }
                    Text {
                        objectName: "qualityLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: controller.presetLabel
                        font.pixelSize: 12
                        color: "white"
                    }
                }
                onClicked: qualityMenu.open()

                Menu {
                    id: qualityMenu
                    objectName: "qualityMenu"
                    y: qualityButton.height
                    // Modal without a dim: the click that closes the menu stays with it.
                    modal: true
                    dim: false
                    // A pop-up lives on the window's overlay, outside the page's item tree, so the
                    // theme has to be handed to it.
                    Material.theme: page.Material.theme
                    Material.accent: page.Material.accent
                    Material.primary: page.Material.primary
                    Material.background: page.Material.background
                    // No drop shadow: a shader effect, which the software scene graph cannot draw
                    // (the whole menu went with it).
                    Material.elevation: 0
                    // As wide as the widest item: every label whole.
                    width: {
                        let widest = 0
                        for (let i = 0; i < count; ++i) {
                            const item = itemAt(i)
                            if (item)
                                widest = Math.max(widest, item.implicitWidth)
                        }
                        return widest + leftPadding + rightPadding
                    }
                    onClosed: surface.forceActiveFocus()

                    Repeater {
                        model: controller.presets
                        MenuItem {
                            id: presetItem
                            objectName: "preset_" + modelData.key
                            text: modelData.label
                            checkable: true
                            checked: modelData.key === controller.presetKey
                            background: Rectangle {
                                implicitWidth: 200
                                implicitHeight: 48  // the style's item height
                                color: "transparent"
                                Highlight { control: presetItem; lit: presetItem.highlighted }
                            }
                            // One choice of three: a radio mark in the accent colour.
                            indicator: Rectangle {
                                objectName: "presetMark"
                                x: presetItem.leftPadding
                                y: (presetItem.height - height) / 2
                                width: 18; height: 18; radius: 9
                                color: "transparent"
                                border.width: 2
                                border.color: presetItem.checked ? presetItem.Material.accent
                                                                 : presetItem.Material.hintTextColor
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 8; height: 8; radius: 4
                                    color: presetItem.Material.accent
                                    visible: presetItem.checked
                                }
                            }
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
                iconSource: Qt.resolvedUrl("icons/clipboard-get.svg")
                tip: "读取被控机剪贴板"
                enabled: controller.controlling
                onClicked: controller.requestClipboard()
            }
            IconButton {
                objectName: "clipboardSendButton"
                iconSource: Qt.resolvedUrl("icons/clipboard-send.svg")
                tip: "发送本机剪贴板到被控机"
                enabled: controller.controlling
                onClicked: controller.sendClipboard()
            }
            IconButton {
                objectName: "fullscreenButton"
                iconSource: Qt.resolvedUrl(controller.fullscreen ? "icons/fullscreen-exit.svg" : "icons/fullscreen.svg")
                tip: controller.fullscreen ? "退出全屏" : "全屏"
                onClicked: controller.toggleFullscreen()
            }
            IconButton {
                objectName: "disconnectButton"
                iconSource: Qt.resolvedUrl("icons/power.svg")
                tip: "断开"
                onClicked: controller.disconnectSession()
            }
        }
    }

    // A short word about an input that was not sent, low in the middle, clear of the toolbar's
    // tooltips; it goes by itself.
    Rectangle {
        objectName: "notice"
        visible: controller.notice !== ""
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 32 }
        width: noticeText.implicitWidth + 24
        height: noticeText.implicitHeight + 12
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.7)
        InputShield { anchors.fill: parent }
        Text {
            id: noticeText
            objectName: "noticeText"
            anchors.centerIn: parent
            text: controller.notice
            font.pixelSize: 12
            color: "white"
        }
    }

    // The status while there is no control: before the channel opens, after it closed, and while
    // its messages do not get through.
    Rectangle {
        objectName: "statusOverlay"
        visible: !controller.controlling
        anchors.centerIn: parent
        width: overlayText.implicitWidth + 40
        height: overlayText.implicitHeight + 24
        radius: 10
        color: Qt.rgba(0, 0, 0, 0.6)
        InputShield { anchors.fill: parent }
        Text {
            id: overlayText
            objectName: "statusOverlayText"
            anchors.centerIn: parent
            text: controller.statusText
            font.pixelSize: 14
            color: "white"
        }
    }

    // A white toolbar icon of size 20 from the application's own resources.
    component ToolbarIcon: Image {
        width: 20
        height: 20
        sourceSize: Qt.size(20, 20)
        fillMode: Image.PreserveAspectFit
    }

    // A toolbar button's face: the style's 48 px touch target, its marks drawn on it (Highlight.qml
    // says why the style's ripple is not).
    component ToolFace: Item {
        required property T.AbstractButton control
        implicitWidth: 48
        implicitHeight: 48
        Highlight { control: parent.control; radius: 6 }
    }

    // A compact toolbar button: the icon, the text only as its tooltip; dimmed when disabled.
    component IconButton: ToolButton {
        id: button
        property url iconSource
        property string tip
        focusPolicy: Qt.NoFocus
        hoverEnabled: true
        background: ToolFace { control: button }
        ToolTip.text: tip
        ToolTip.visible: hovered
        ToolTip.delay: 500
        contentItem: ToolbarIcon {
            objectName: button.objectName + "Icon"
            source: button.iconSource
            opacity: button.enabled ? 1 : 0.28
        }
    }
}
