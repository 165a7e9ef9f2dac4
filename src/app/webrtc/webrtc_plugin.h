#pragma once
// The WebRTC component's registration with the UI engine: initialises GStreamer once.

class QQmlEngine;

namespace korvalen::webrtc {

class WebRtcPlugin {
public:
    static void registerWith(QQmlEngine& engine);
    static void ensureInitialized();  // for programs without an engine (tests, benchmarks)
    // Prepares what the first session would otherwise wait for (DTLS certificate, decoder), in the
    // background. registerWith does it; the first peer connection does it too.
    static void warmUp();
};

}  // namespace korvalen::webrtc
