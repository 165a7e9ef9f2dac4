#include "support/testbed_runner.h"

#include "support/async.h"
#include "support/child_process.h"
#include "webrtc/peer_connection.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <stdexcept>

namespace korvalen::test {

using namespace std::chrono_literals;

TestbedRunner::TestbedRunner(const QStringList& extraArgs) : _process(std::make_unique<QProcess>()) {
    const QString ready = _dir.filePath(QStringLiteral("ready.json"));
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->setStandardOutputFile(QProcess::nullDevice());
    ChildProcess::endWithThisProcess(*_process);
    _process->start(QStringLiteral("/usr/bin/python3"),
                    QStringList{QStringLiteral(KORVALEN_SOURCE_DIR "/tools/testbed.py"), QStringLiteral("--port"),
                                QStringLiteral("0"), QStringLiteral("--ready-file"), ready} +
                        extraArgs);
    if (!_process->waitForStarted(10000)) throw std::runtime_error("testbed did not start");
    // Written once the agent has registered (the server gives it 30 s), or never when it did not.
    if (!waitUntil([&] { return QFile::exists(ready) || _process->state() == QProcess::NotRunning; }, 40s) ||
        !QFile::exists(ready))
        throw std::runtime_error("the test server or its agent did not come up");
    QFile file(ready);
    file.open(QIODevice::ReadOnly);
    const QByteArray text = file.readAll();
    const Json info = Json::parse(text.begin(), text.end());
    server = QString::fromStdString(info.value("server", ""));
    code = QString::fromStdString(info.value("code", ""));
    password = QString::fromStdString(info.value("password", ""));
    if (info.contains("agent_pid") && info["agent_pid"].is_number_integer()) agentPid = info["agent_pid"].get<qint64>();
}

TestbedRunner::~TestbedRunner() {
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) _process->kill();
        _process->waitForFinished(2000);
    }
}

TestbedRunner::Json TestbedRunner::request(const QString& method, const QString& path, const QByteArray& body) const {
    auto run = [](QString method, QUrl url, QByteArray body) -> QCoro::Task<QByteArray> {
        QNetworkAccessManager manager;
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = method == QLatin1String("GET") ? manager.get(request) : manager.post(request, body);
        co_await reply;
        const QByteArray answer = reply->readAll();
        const bool failed = reply->error() != QNetworkReply::NoError &&
                            !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        const QString error = reply->errorString();
        reply->deleteLater();
        if (failed) throw std::runtime_error(error.toStdString());
        co_return answer;
    };
    const QByteArray answer = await(run(method, QUrl(server + path), body));
    return Json::parse(answer.begin(), answer.end(), nullptr, false);
}

TestbedRunner::Json TestbedRunner::get(const QString& path) const { return request(QStringLiteral("GET"), path, {}); }

TestbedRunner::Json TestbedRunner::post(const QString& path, const Json& body) const {
    return request(QStringLiteral("POST"), path, QByteArray::fromStdString(body.dump()));
}

bool TestbedRunner::engineAvailable() {
    static const bool available = [] {
        try {
            auto* pc = webrtc::RTCPeerConnection::create({});
            pc->close();
            delete pc;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return available;
}

std::vector<TestbedRunner::Json> TestbedRunner::controlMessages() const {
    std::vector<Json> messages;
    const Json log = get(QStringLiteral("/test/agent/log"));
    if (!log.is_array()) return messages;
    for (const auto& entry : log)
        if (entry.is_object() && entry.contains("message")) messages.push_back(entry["message"]);
    return messages;
}

}  // namespace korvalen::test
