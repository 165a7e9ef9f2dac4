#pragma once
// The connect screen's texts, in one table: its own lines, and the failures of the session
// request it shows after "连接失败：" — the server address, the exchange, the answer — with the
// network failures, which the signalling link shares (the session screen shows them after its own
// prefix; the address was typed here). A "%1" is filled in where the text is used.

#include <QString>

namespace korvalen {

struct ConnectScreenTexts {
    // The version line and the update notice ("%1" the offered version, "%2" ours).
    QString version = QStringLiteral("版本 v%1");
    QString updateFound = QStringLiteral("发现新版本 v%1（当前 v%2）");

    // The error line.
    QString enterDeviceCode = QStringLiteral("请输入 9 位设备码");
    QString enterPassword = QStringLiteral("请输入 6 位临时密码");
    QString connectFailed = QStringLiteral("连接失败：");  // followed by one of the failures below

    // The server address (a URL's own error text, or the scheme).
    QString addressInvalid = QStringLiteral("地址无效（%1）");
    QString addressScheme = QStringLiteral("地址无效（不支持的协议 \"%1\"）");
    QString addressNoHost = QStringLiteral("地址无效（缺少主机名）");

    // The exchange and its answer (a KiB limit, a time limit in seconds, a JSON reader's text).
    QString answerTooLarge = QStringLiteral("服务器应答过大（超过 %1 KiB）");
    QString answerPackedTooLarge = QStringLiteral("服务器应答过大（解压后超过 %1 KiB）或无法解压");
    QString answerLate = QStringLiteral("服务器在 %1 秒内没有完整应答");
    QString answerNotUtf8 = QStringLiteral("服务器应答不是有效的 UTF-8 文本");
    QString answerNotJson = QStringLiteral("服务器应答不是有效的 JSON（%1）");
    QString answerNotObject = QStringLiteral("服务器应答不是 JSON 对象");

    // The network, for the exchange and the signalling link ("%1" the server, as host:port).
    QString refused = QStringLiteral("服务器拒绝连接（%1）");
    QString notFound = QStringLiteral("找不到服务器（%1）");
    QString timedOut = QStringLiteral("连接服务器超时（%1）");
    QString closedEarly = QStringLiteral("服务器关闭了连接（%1）");
    QString unreachable = QStringLiteral("网络不可达（%1）");
    QString networkError = QStringLiteral("网络错误（%1）");  // the toolkit's own text
    QString tlsFailed = QStringLiteral("安全连接失败（%1，%2）");  // the server, then one reason:
    QString certificateUntrusted = QStringLiteral("证书不受信任");
    QString certificateExpired = QStringLiteral("证书已过期");
    QString certificateNotYetValid = QStringLiteral("证书尚未生效");
    QString certificateNameMismatch = QStringLiteral("证书与服务器名称不符");
    QString certificateRevoked = QStringLiteral("证书已被吊销");
    QString certificateInvalid = QStringLiteral("证书无效");
    QString handshakeFailed = QStringLiteral("握手失败");
    // A server that answers the signalling link's handshake but not as a WebSocket server.
    QString handshakeStatus = QStringLiteral("服务器应答 HTTP %1，不接受信令连接");  // the status code
    QString handshakeNotWebSocket = QStringLiteral("服务器的应答不是 WebSocket 握手");
};

// The one table, made on first use.
inline const ConnectScreenTexts& connectScreenTexts() {
    static const ConnectScreenTexts texts;
    return texts;
}

}  // namespace korvalen
