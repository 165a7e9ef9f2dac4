#pragma once
// The test server and agent (tools/testbed.py) as a child process, with its admin requests.

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace korvalen::test {

class TestbedRunner {
public:
    using Json = nlohmann::ordered_json;

    // Starts the server (which starts its agent) and waits until it is ready; throws when it
    // does not come up.
    explicit TestbedRunner(const QStringList& extraArgs = {});
    ~TestbedRunner();

    QString server;    // "http://127.0.0.1:PORT"
    QString code;
    QString password;  // never printed

    // Admin requests; the JSON body of the answer (null when it is not JSON). Throws on a
    // transport failure.
    Json get(const QString& path) const;
    Json post(const QString& path, const Json& body) const;
    // True inside a network namespace whose only interface is the loopback one: the only place
    // where a test may open a peer connection.
    static bool loopbackOnly();
    // True when the WebRTC engine can make a peer connection in this build.
    static bool engineAvailable();

    // Control channel messages the agent received, in order (only the "message" members).
    std::vector<Json> controlMessages() const;

private:
    Json request(const QString& method, const QString& path, const QByteArray& body) const;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
};

}  // namespace korvalen::test
