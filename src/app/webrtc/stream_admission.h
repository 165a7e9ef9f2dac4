#pragma once
// Which of the peer's RTP streams (SSRCs) the receive path takes in: those the remote description
// names (its a=ssrc lines), else the first stream seen on each payload type, never more than
// kMaxStreams. Every stream let into the RTP session costs a jitter buffer with its own thread and
// a pad; a sender that made up a new SSRC every 3 packets at 3,000 packets/s took the process from
// 53 to 2,074 threads and stopped the picture for good. A stream not taken in is dropped before the
// SRTP decoder keeps a key for it (see guard).
//
// Threads: expect() from any thread; the rest from the SRTP decoder's streaming threads.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::webrtc {

class StreamAdmission {
public:
    // Video, its retransmissions, audio, its retransmissions.
    static constexpr size_t kMaxStreams = 4;
    // Named streams kept from a description (a simulcast sender names 3 per layer at the most).
    static constexpr size_t kMaxNamed = 8;

    // The SSRCs the remote description names; from then on only these are taken in. None named:
    // the first stream of each payload type.
    void expect(const std::vector<uint32_t>& named);
    // A packet of this stream, authenticated: true when it goes on to the RTP session.
    bool admit(uint32_t ssrc, uint8_t payloadType);
    // Whether a packet of this stream may reach the SRTP decoder at all: whether admit would take
    // it (the RTP header is not encrypted).
    bool mayDecrypt(uint32_t ssrc, uint8_t payloadType);
    bool admitted(uint32_t ssrc) const;
    uint64_t refused() const { return _refused.load(); }

    // The SSRCs of the a=ssrc lines of a description, in order, each once, at most kMaxNamed.
    static std::vector<uint32_t> namedIn(const std::string& sdp);

    // Keeps the SRTP decoder (srtpdec) to the admitted streams: its RTP input drops packets of
    // streams that may not be decrypted, its output drops those not admitted, and the key it made
    // for a stream that was not taken in (a packet that failed authentication or was refused) is
    // removed with the next packet. srtpdec 1.22 makes and keeps a key, with libsrtp's per-stream
    // state, for every SSRC any packet names, authentic or not, and looks streams up in a list:
    // garbage from the peer's address at 5,000 packets/s grew the process by 370 MB in 20 s and
    // slowed the real stream to 1-2 pictures a second. Its RTCP input is kept the same way: the
    // keys of senders that are not admitted streams go after each packet.
    static void guard(GstElement* srtpDecoder, std::shared_ptr<StreamAdmission> admission);

private:
    bool decide(uint32_t ssrc, uint8_t payloadType, bool record);  // under _mutex

    mutable std::mutex _mutex;
    std::vector<uint32_t> _named;
    std::vector<std::pair<uint8_t, uint32_t>> _first;  // payload type, the stream that has it
    std::atomic<uint64_t> _refused{0};
};

}  // namespace korvalen::webrtc
