import QtQuick
import QtMultimedia
import Korvalen

// Draws a remote video track: the renderer hands its decoded pictures to this view's sink.
// The whole picture stays visible ("contain"), unmirrored, scaled bilinearly. With a GPU the
// picture is Qt Multimedia's VideoOutput (planar YUV, converted by its shader); on the software
// scene graph, where that draws nothing, it is RasterVideoOutput with packed pictures.
Item {
    id: view

    property var renderer: null
    readonly property bool software: SceneGraph.software
    readonly property var videoSink: output.item ? output.item.videoSink : null

    Loader {
        id: output
        anchors.fill: parent
        sourceComponent: view.software ? rasterOutput : gpuOutput
    }

    Component {
        id: gpuOutput
        VideoOutput {
            fillMode: VideoOutput.PreserveAspectFit
            smooth: true
        }
    }

    Component {
        id: rasterOutput
        RasterVideoOutput {
            smooth: true
        }
    }

    function _attach() {
        if (!renderer)
            return
        renderer.packedPictures = view.software
        renderer.videoSink = view.videoSink
    }

    onRendererChanged: _attach()
    onVideoSinkChanged: _attach()
    Component.onCompleted: _attach()
    Component.onDestruction: {
        if (renderer && renderer.videoSink === view.videoSink)
            renderer.videoSink = null
    }
}
