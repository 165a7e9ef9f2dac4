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

    ConnectScreenState {
        id: connectState
        objectName: "connectScreenState"
        window: page.Window.window
        onSessionCreated: (session, deviceCode) => page.StackView.view.push(sessionPage, {
            session: session, deviceCode: deviceCode })
        onFixField: (field) => page.edit(field === ConnectScreenState.PasswordField ? passwordField : deviceCodeField)
    }

    // The page of a created session; it pops itself on "断开", and its leaving the stack makes the
    // form ready again.
    Component {
        id: sessionPage
        SessionScreen {
            id: sessionScreen
            StackView.onRemoved: {
                connectState.sessionClosed(sessionScreen.session)
                page.clearHover()
                page.edit(deviceCodeField)
            }
        }
    }

    // The connect button and Enter in the password field. A request under way leaves no field
    // with the caret; a code or password to fix has it (fixField).
    function submit() {
        page.pin()
        if (connectState.connectSession() && connectState.busy)
            form.forceActiveFocus()  // the column itself: no caret, no key handler
    }

    // Back from a session: no control keeps a hover mark from before it.
    function clearHover() {
        for (const control of [serverField, deviceCodeField, passwordField, connectButton, downloadButton, laterButton])
            connectState.dropStaleHover(control)
    }

    // The caret in a field, its text selected, so that what is typed next replaces it.
    function edit(field) {
        field.forceActiveFocus()
        field.selectAll()
    }

    // Shows what the state's filter kept of an edit (kept) with the caret it gives.
    function showFiltered(field, kept, caret) {
        if (field.text !== kept)
            field.text = kept
        field.cursorPosition = caret
    }

    // The column's parts are placed by hand so that nothing arriving moves the fields: the
    // column is centred as it stands without banner and error line; the error line grows below
    // the button, the banner above the fields into the space over them. When the parts do not
    // fit the window, the page scrolls, from the title down; once the user has put a caret in the
    // form, the fields keep their place and a late banner grows into the scrolled-off space above.
    readonly property int margin: 16
    readonly property int gap: 10
    property bool pinned: false
    property real pinnedY: 0

    onHeightChanged: pinned = false

    Flickable {
        id: scroller
        objectName: "connectScroller"
        anchors.fill: parent
        contentWidth: width
        // The space over the content's top that a late banner takes while the fields are pinned.
        topMargin: Math.max(0, page.margin - form.titleY)
        contentHeight: Math.max(height, form.bottomY + page.margin)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "connectScrollBar"
            policy: scroller.contentHeight + scroller.topMargin > scroller.height + 0.5
                ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Item {
            id: form
            objectName: "connectForm"
            x: (scroller.width - width) / 2
            width: Math.min(380, page.width - 48)
            height: bottomY

            // Where the fields stand: centred without banner and error, pushed down as far as the
            // title and the banner need, or kept where they were once pinned.
            readonly property real restHeight: titleBlock.height + page.gap + fields.height + page.gap
                                               + versionText.height
            readonly property real aboveFields: titleBlock.height + page.gap
                                                + (banner.visible ? banner.height + page.gap : 0)
            readonly property real freeY: Math.max((scroller.height - restHeight) / 2 + titleBlock.height + page.gap,
                                                   page.margin + aboveFields)
            readonly property real fieldsY: page.pinned ? page.pinnedY : freeY
            readonly property real titleY: fieldsY - aboveFields
            readonly property real bottomY: versionText.y + versionText.height

            ColumnLayout {
                id: titleBlock
                y: form.titleY
                width: form.width
                spacing: 4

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
                    text: "Mac 控制端 · Intel x64 · VideoToolbox 硬解"
                    color: page.dimmedWhite
                    wrapMode: Text.Wrap
                }
            }

            Rectangle {
                id: banner
                objectName: "updateBanner"
                y: titleBlock.y + titleBlock.height + page.gap
                width: form.width
                visible: connectState.hasUpdate
                height: bannerContent.implicitHeight + 20
                color: "#22362B"
                border.color: "#3FB26F"
                border.width: 1
                radius: 8

                ColumnLayout {
                    id: bannerContent
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 4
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
                        FormButton {
                            id: downloadButton
                            objectName: "downloadButton"
                            text: "下载新版本"
                            highlighted: true
                            onClicked: connectState.openDownload()
                        }
                        FormButton {
                            id: laterButton
                            objectName: "laterButton"
                            text: "稍后"
                            flat: true
                            onClicked: connectState.dismissUpdate()
                        }
                    }
                }
            }

            ColumnLayout {
                id: fields
                objectName: "connectFields"
                y: form.fieldsY
                width: form.width
                spacing: 0

                FieldLabel {
                    objectName: "serverLabel"
                    field: serverField
                    text: "信令服务器"
                }
                TextField {
                    id: serverField
                    objectName: "serverField"
                    Layout.fillWidth: true
                    text: connectState.serverText
                    selectByMouse: true
                    onTextChanged: connectState.serverText = text
                    onActiveFocusChanged: if (activeFocus) page.pin()
                    onAccepted: deviceCodeField.forceActiveFocus()  // Enter goes on to the next field
                }

                FieldLabel {
                    objectName: "deviceCodeLabel"
                    Layout.topMargin: page.gap
                    field: deviceCodeField
                    text: "设备码"
                }
                TextField {
                    id: deviceCodeField
                    objectName: "deviceCodeField"
                    Layout.fillWidth: true
                    placeholderText: "9 位设备码"
                    selectByMouse: true
                    inputMethodHints: Qt.ImhDigitsOnly
                    onTextChanged: {
                        const caret = connectState.editDeviceCode(text, cursorPosition)
                        page.showFiltered(deviceCodeField, connectState.deviceCodeText, caret)
                    }
                    onActiveFocusChanged: if (activeFocus) page.pin()
                    onAccepted: passwordField.forceActiveFocus()
                }

                FieldLabel {
                    objectName: "passwordLabel"
                    Layout.topMargin: page.gap
                    field: passwordField
                    text: "临时密码"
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
                        const caret = connectState.editPassword(text, cursorPosition)
                        page.showFiltered(passwordField, connectState.passwordText, caret)
                    }
                    onActiveFocusChanged: if (activeFocus) page.pin()
                    onAccepted: page.submit()
                }

                FormButton {
                    id: connectButton
                    objectName: "connectButton"
                    Layout.fillWidth: true
                    Layout.topMargin: page.gap + 6
                    text: connectState.busy ? "连接中…" : "连接"
                    enabled: !connectState.busy
                    highlighted: true
                    onClicked: page.submit()
                    Keys.onReturnPressed: page.submit()
                    Keys.onEnterPressed: page.submit()
                }
            }

            Label {
                id: errorText
                objectName: "errorText"
                y: fields.y + fields.height + page.gap
                width: form.width
                visible: connectState.hasError
                text: connectState.error
                color: "#D4574B"
                wrapMode: Text.Wrap
            }

            Label {
                id: versionText
                objectName: "versionText"
                y: (errorText.visible ? errorText.y + errorText.height : fields.y + fields.height) + page.gap
                width: form.width
                text: connectState.versionText
                font.pixelSize: 12
                color: page.dimWhite
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    // From the first caret in the form on, the fields stay where they are for this window height.
    function pin() {
        if (pinned)
            return
        pinnedY = form.freeY
        pinned = true
    }

    // A field's label; a click on it puts the caret in its field.
    component FieldLabel: Label {
        required property TextField field
        color: page.dimmedWhite
        TapHandler { onTapped: parent.field.forceActiveFocus() }
    }

    // A button of the form: a face of its own, without the style's ripple or shadow (Highlight.qml
    // says why), the marks drawn on the face itself. Its colours are the page's, not read from the
    // style, whose colour API differs between Qt versions (a function from 6.5 on): filled in the
    // accent green, or white at 12 % while disabled, or flat.
    component FormButton: Button {
        id: button
        background: Rectangle {
            implicitWidth: 64
            implicitHeight: 36
            radius: 2
            color: button.flat ? "transparent" : button.enabled ? button.Material.accent : Qt.rgba(1, 1, 1, 0.12)
            Highlight { control: button; radius: 2 }
        }
    }
}
