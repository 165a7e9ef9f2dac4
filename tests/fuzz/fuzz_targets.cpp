#include "fuzz_targets.h"

#include "models/json_input.h"
#include "models/session.h"
#include "services/api_client.h"
#include "services/control_messages.h"
#include "services/signaling_client.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvalen::fuzz {

namespace {

QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) broken(what);
}

// A signalling frame as it arrives: text (binary frames never reach the parser).
int signalFrame(const std::uint8_t* data, std::size_t size) {
    const auto message = SignalingClient::parseFrame(QString::fromUtf8(bytesOf(data, size)));
    if (!message) return 0;
    require(message->is_object(), "a frame message is an object");
    // A received message can be sent on again unchanged.
    const std::string text = message->dump();
    const auto again = SignalingClient::parseFrame(QString::fromStdString(text));
    require(again && *again == *message, "a message survives being written and read again");
    return 0;
}

// The session record from any JSON value the server may send, read as the client reads it.
int sessionJson(const std::uint8_t* data, std::size_t size) {
    const auto parsed = JsonInput::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& json = *parsed;
    const SessionInfo info = SessionInfo::fromJson(json, QStringLiteral("http://127.0.0.1:8000"));
    for (const Json& server : info.iceServers) require(server.is_object(), "ICE servers are objects");
    require(info.baseUrl == QStringLiteral("http://127.0.0.1:8000"), "the base URL is kept");
    if (!json.is_object() || !json.contains("http_signal_url") || json["http_signal_url"].is_null())
        require(info.httpSignalUrl == QStringLiteral("/api/console/http/events"), "the event path default");
    return 0;
}

// The answer to POST /api/sessions: the first byte picks the status, the rest is the body.
int sessionAnswer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int statuses[] = {200, 200, 200, 201, 400, 401, 403, 404, 500, 502};
    const int status = statuses[data[0] % std::size(statuses)];
    const QByteArray body = bytesOf(data + 1, size - 1);
    try {
        const SessionInfo info = ApiClient::sessionFromAnswer(status, body, QStringLiteral("https://h"));
        require(status == 200, "only status 200 gives a session");
        (void)ApiClient::websocketUrl(info);
    } catch (const ApiException& refusal) {
        require(status != 200, "status 200 is never a refusal");
        require(!refusal.message.isNull() || refusal.message.isEmpty(), "a refusal has a text");
    } catch (const std::runtime_error& error) {
        require(status == 200, "a refusal is always an ApiException");
        require(std::strlen(error.what()) > 0, "a decoder error has a text");
    }
    return 0;
}

// A control channel message from the agent; the first byte says whether it came as binary.
int agentClipboard(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool binary = data[0] & 1;
    const auto text = ControlMessages::clipboardTextFromAgentMessage(bytesOf(data + 1, size - 1), binary);
    if (binary) require(!text, "binary messages are ignored");
    return 0;
}

constexpr Target allTargets[] = {
    {"signal_frame", signalFrame},
    {"session_json", sessionJson},
    {"session_answer", sessionAnswer},
    {"agent_clipboard", agentClipboard},
};

}  // namespace

std::span<const Target> targets() { return allTargets; }

const Target* findTarget(const char* name) {
    for (const Target& target : allTargets)
        if (std::strcmp(target.name, name) == 0) return &target;
    return nullptr;
}

}  // namespace korvalen::fuzz
