// The connection panel under the status pill: the figures of the last second and a minute of
// received bit rate, drawn. The session page loads it only while it is open, so a closed panel
// lays out and draws nothing; all figures and their texts come from ConnectionPanelState.
import QtQuick
import QtQuick.Controls
import Korvalen

Rectangle {
    id: panel
    objectName: "connectionPanel"

    required property ConnectionPanelState figures

    readonly property color dimmedWhite: Qt.rgba(1, 1, 1, 0.6)
    readonly property int labelWidth: 68

    width: 320
    height: content.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0, 0, 0, 0.72)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.08)

    // What lands on the panel stays with it.
    InputShield { anchors.fill: parent }

    Column {
        id: content
        x: 12
        y: 10
        width: panel.width - 24
        spacing: 4

        Row {
            spacing: 8
            bottomPadding: 2
            Text {
                text: "连接信息"
                font.pixelSize: 13
                font.bold: true
                color: "white"
            }
            Rectangle {
                objectName: "relayBadge"
                visible: panel.figures.relay
                anchors.verticalCenter: parent.verticalCenter
                width: relayText.implicitWidth + 10
                height: relayText.implicitHeight + 2
                radius: 4
                color: Qt.rgba(0.25, 0.7, 0.44, 0.25)
                border.width: 1
                border.color: "#3FB26F"
                Text {
                    id: relayText
                    anchors.centerIn: parent
                    text: "中继"
                    font.pixelSize: 11
                    color: "#3FB26F"
                }
            }
        }

        // One baseline per row: a value of Latin characters alone is set in another font than its
        // Chinese label, with another ascent, and rows laid out by their tops put it 2 px higher.
        Repeater {
            model: panel.figures.labels
            Item {
                id: row
                required property int index
                required property string modelData
                width: content.width
                height: Math.max(label.height, value.y + value.height)

                Text {
                    id: label
                    objectName: "label:" + row.modelData
                    width: panel.labelWidth
                    text: row.modelData
                    font.pixelSize: 12
                    color: panel.dimmedWhite
                }
                Text {
                    id: value
                    objectName: "figure:" + row.modelData
                    x: panel.labelWidth + 8
                    anchors.baseline: label.baseline
                    width: row.width - x
                    text: panel.figures.values[row.index] ?? ""
                    font.pixelSize: 12
                    color: "white"
                    wrapMode: Text.Wrap
                }
                // The statistics names behind the figure, for those who know them.
                HoverHandler { id: hover }
                ToolTip.text: panel.figures.tips[row.index] ?? ""
                ToolTip.visible: hover.hovered && ToolTip.text !== ""
                ToolTip.delay: 500
            }
        }

        Item { width: 1; height: 4 }

        Text {
            readonly property var samples: panel.figures.bitrateHistory
            text: "码率 · 最近 60 秒" + (samples.length > 0
                ? "（最高 " + Math.max(...samples).toFixed(2) + " Mbps）" : "")
            font.pixelSize: 11
            color: panel.dimmedWhite
        }

        // One bar of received bit rate per second, newest on the right, scaled to the minute's peak.
        Canvas {
            id: graph
            objectName: "bitrateGraph"
            width: content.width
            height: 44
            readonly property var samples: panel.figures.bitrateHistory
            onSamplesChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.clearRect(0, 0, width, height)
                ctx.fillStyle = Qt.rgba(1, 1, 1, 0.06)
                ctx.fillRect(0, 0, width, height)
                if (samples.length === 0)
                    return
                const peak = Math.max(0.001, ...samples)
                const step = width / 60
                ctx.fillStyle = Qt.rgba(0.25, 0.7, 0.44, 0.85)
                for (let i = 0; i < samples.length; ++i) {
                    const h = Math.max(1, samples[i] / peak * (height - 2))
                    const x = width - (samples.length - i) * step
                    ctx.fillRect(x + 0.5, height - h, Math.max(1, step - 1), h)
                }
            }
        }
    }
}
