#pragma once
// The test server and agent (tools/testbed.py) as a child process, with its admin requests: the
// one way a test or a benchmark starts them. It ends with the program, however that ends.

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

    // Starts the server (with testbed.py options; it starts its agent) and waits until the agent
    // is registered; throws when either does not come up.
    explicit TestbedRunner(const QStringList& extraArgs = {});
    ~TestbedRunner();

    QString server;    // "http://127.0.0.1:PORT"
    QString code;
    QString password;  // never printed
    qint64 agentPid = 0;  // 0 without an agent

    // Admin requests; the JSON body of the answer (null when it is not JSON). Throws on a
    // transport failure.
    Json get(const QString& path) const;
    Json post(const QString& path, const Json& body) const;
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
