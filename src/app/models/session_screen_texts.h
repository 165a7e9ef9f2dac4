#pragma once
// The session screen's texts, in one table: the status line, the notices, the quality menu and its
// presets, the connection panel's rows, and the signalling link's own failures that the status
// line shows after "信令连接失败：" or "信令已断开：" (the network's failures are the connect
// screen's, connect_screen_texts.h). A "%1" is filled in where the text is used.

#include <QString>

namespace korvalen {

struct SessionScreenTexts {
    // The status line, in the order a session goes through it.
    QString connecting = QStringLiteral("正在连接…");
    QString waitingForAgent = QStringLiteral("等待被控端应答…");
    QString agentReady = QStringLiteral("已连接被控端");
    QString picture = QStringLiteral("画面传输中");
    QString controlling = QStringLiteral("控制中");
    QString interrupted = QStringLiteral("网络中断，重连中…");
    QString failed = QStringLiteral("连接失败，请重试");
    QString disconnected = QStringLiteral("已断开");
    QString sessionEnded = QStringLiteral("会话结束");
    QString signallingFailed = QStringLiteral("信令连接失败：");  // followed by the failure
    QString signallingClosed = QStringLiteral("信令已断开");
    QString signallingClosedBecause = QStringLiteral("信令已断开：");  // followed by the reason

    // The signalling link's own failures and reasons (a MiB limit).
    QString signallingTimeout = QStringLiteral("信令连接超时");
    QString serverNotReading = QStringLiteral("服务器不接收数据（待发送超过 %1 MiB）");
    QString messageTooLarge = QStringLiteral("服务器发来的消息超过 %1 MiB");

    // Notices (a KB limit).
    QString clipboardTooLarge = QStringLiteral("剪贴板文字超过 %1 KB，未发送");

    // The quality menu, before a preset is chosen, and the presets' labels.
    QString quality = QStringLiteral("画质");
    QString presetSharp = QStringLiteral("超清 · 原画上限");
    QString presetBalanced = QStringLiteral("清晰 · 2K 上限");
    QString presetSmooth = QStringLiteral("流畅 · 1080p 上限");

    // The connection panel: each row's label, then what its value and tip say.
    QString pictureRow = QStringLiteral("画面");
    QString frameRateRow = QStringLiteral("帧率");
    QString frameRates = QStringLiteral("接收 %1 · 解码 %2 · 显示 %3 fps");
    QString frameRatesTip = QStringLiteral("inbound-rtp framesReceived, framesDecoded 每秒 · 显示：窗口每秒画出的帧");
    QString codecRow = QStringLiteral("编码");
    QString hardwareDecoder = QStringLiteral(" · 硬件解码");
    QString softwareDecoder = QStringLiteral(" · 软件解码");
    QString decoderName = QStringLiteral("（%1）");
    QString codecTip = QStringLiteral("codec mimeType · inbound-rtp powerEfficientDecoder（decoderImplementation）");
    QString bitrateRow = QStringLiteral("码率");
    QString bitrateTip = QStringLiteral("inbound-rtp bytesReceived 每秒");
    QString lossRow = QStringLiteral("丢包");
    QString loss = QStringLiteral("%1 个（%2%）");  // packets, per cent
    QString lossTip = QStringLiteral("inbound-rtp packetsLost / (packetsLost + packetsReceived)，最近 1 秒");
    QString jitterRow = QStringLiteral("抖动");
    QString jitterBufferRow = QStringLiteral("缓冲等待");
    QString decodeTimeRow = QStringLiteral("解码耗时");
    QString perFrame = QStringLiteral("每帧 ");  // before a time
    QString viewLatencyRow = QStringLiteral("到画面延迟");
    QString viewLatency = QStringLiteral("通常 %1 · 慢时 %2");  // median, 95th percentile
    QString viewLatencyTip = QStringLiteral("最后一个包 → 画面，最近 1 秒：p50 %1 · p95 %2");
    QString viewLatencyTipEmpty = QStringLiteral("最后一个包 → 画面，最近 1 秒：p50 · p95");
    QString roundTripRow = QStringLiteral("往返时间");
    QString roundTripTip = QStringLiteral("remote-outbound-rtp roundTripTime，否则 candidate-pair currentRoundTripTime");
    QString freezesRow = QStringLiteral("卡顿");
    QString freezes = QStringLiteral("次");  // the unit after a count
    QString framesDroppedRow = QStringLiteral("丢帧");
    QString framesDropped = QStringLiteral("帧");
    QString pathRow = QStringLiteral("连接方式");
    QString pathRelay = QStringLiteral("经中继服务器");
    QString pathSameNetwork = QStringLiteral("直连 · 同一网络");
    QString pathAcrossNetworks = QStringLiteral("直连 · 跨网络");
};

// The one table, made on first use.
inline const SessionScreenTexts& sessionScreenTexts() {
    static const SessionScreenTexts texts;
    return texts;
}

}  // namespace korvalen
