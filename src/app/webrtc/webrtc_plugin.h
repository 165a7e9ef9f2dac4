#pragma once
// The WebRTC component's registration with the UI engine: initialises GStreamer once.

#include <chrono>

class QQmlEngine;

namespace korvalen::webrtc {

class WebRtcPlugin {
public:
    static void registerWith(QQmlEngine& engine);
    static void ensureInitialized();  // for programs without an engine (tests, benchmarks)
    // Prepares what the first session would otherwise wait for (GStreamer's start, the DTLS
    // certificate, the decoder), in the background; returns at once. Best called first thing in
    // main(), before the application object, so that the certificate is made while the window
    // loads; registerWith does it too, with the part that needs the application object.
    static void warmUp();
    // Each new peer connection: the warm-up if none ran yet, without its rehearsal once a session
    // is under way.
    static void sessionStarting();
    // Waits until the peer connections closed so far have stopped (their data channels deliver
    // first), at most `limit`; gives false at the limit. The application object's end does it;
    // a process that ends otherwise (std::_Exit) calls it first.
    static bool finishCloses(std::chrono::milliseconds limit);
};

}  // namespace korvalen::webrtc
