#pragma once
// The WebRTC component's registration with the UI engine: initialises GStreamer once.

class QQmlEngine;

namespace korvalen::webrtc {

class WebRtcPlugin {
public:
    static void registerWith(QQmlEngine& engine);
    static void ensureInitialized();  // for programs without an engine (tests, benchmarks)
};

}  // namespace korvalen::webrtc
