import QtQuick
import QtMultimedia

// Draws a remote video track: the renderer hands its decoded pictures to this view's sink.
// The whole picture stays visible ("contain"), unmirrored, scaled bilinearly.
VideoOutput {
    id: view

    property var renderer: null

    fillMode: VideoOutput.PreserveAspectFit
    smooth: true

    function _attach() {
        if (renderer)
            renderer.videoSink = view.videoSink
    }

    onRendererChanged: _attach()
    Component.onCompleted: _attach()
    Component.onDestruction: {
        if (renderer && renderer.videoSink === view.videoSink)
            renderer.videoSink = null
    }
}
