#pragma once

#include "webrtc/types.h"

#include <QObject>

namespace korvalen::webrtc {

class RTCRtpTransceiver : public QObject {
    Q_OBJECT
public:
    ~RTCRtpTransceiver() override;
    QString kind() const;  // "video" or "audio"
    std::optional<QString> mid() const;
    RTCRtpTransceiverDirection direction() const;
    // Order of the list = payload order in the m-line. Throws RTCError on an unknown codec.
    void setCodecPreferences(const std::vector<RTCRtpCodecCapability>& codecs);

    struct Impl;
    explicit RTCRtpTransceiver(Impl* impl, QObject* parent = nullptr);
    Impl* impl() const { return _impl; }

private:
    Impl* _impl;
};

class RTCRtpReceiver {
public:
    // What the installed engine can receive for "video" or "audio": every depayloadable and
    // decodable codec (each H.264 profile and packetisation mode), plus rtx, red and ulpfec.
    static RTCRtpCapabilities getCapabilities(const QString& kind);
};

}  // namespace korvalen::webrtc
