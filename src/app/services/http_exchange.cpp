#include "services/http_exchange.h"

#include "models/connect_screen_texts.h"
#include "platform/pending.h"
#include "services/network_errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QVersionNumber>

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace korvalen {

namespace {

struct Outcome {
    bool timedOut = false;
    QString networkError;  // empty when an HTTP answer arrived in full
    HttpAnswer answer;
};

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

// Errors below 200 are transport failures (no connection, broken transfer, proxy); the others
// come with an HTTP status and a body, which the caller reads like any answer.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// A gzip or deflate body unpacked as it arrives, never more than one 16 KiB step past the cap.
// Ours rather than the toolkit's: its archive-bomb check (by ratio, past a threshold) ends a 4xx
// reply with a content error, and then its HTTP thread reports the status as a second error on
// the same reply (Qt 6.8 warns "this method must only be called once").
class Unpacker {
public:
    // `encoding` is the answer's Content-Encoding; nullptr when it is not one we asked for.
    static std::unique_ptr<Unpacker> forEncoding(const QByteArray& encoding) {
        const QByteArray name = encoding.trimmed().toLower();
        if (name != "gzip" && name != "x-gzip" && name != "deflate") return nullptr;
        return std::unique_ptr<Unpacker>(new Unpacker());
    }
    ~Unpacker() { inflateEnd(&_stream); }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Appends what `packed` unpacks to onto `out`; false once the stream is broken or `out` has
    // grown past `cap` (then `out` holds at most cap + one step).
    bool feed(const QByteArray& packed, QByteArray& out, qint64 cap) {
        if (_failed) return false;
        _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
        _stream.avail_in = uInt(packed.size());
        while (_stream.avail_in > 0 && !_ended) {
            char step[16 * 1024];
            _stream.next_out = reinterpret_cast<Bytef*>(step);
            _stream.avail_out = sizeof step;
            const int result = inflate(&_stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return fail();
            out.append(step, qsizetype(sizeof step - _stream.avail_out));
            if (out.size() > cap) return fail();
            _ended = result == Z_STREAM_END;
            if (result == Z_BUF_ERROR && _stream.avail_out == sizeof step) break;  // needs more input
        }
        return true;
    }
    // The whole stream arrived (a body cut short does not unpack).
    bool ended() const { return _ended; }

private:
    Unpacker() {
        // 15 + 32: a zlib or a gzip header, whichever the body has ("deflate" servers send both).
        if (inflateInit2(&_stream, 15 + 32) != Z_OK) _failed = true;
    }
    bool fail() {
        _failed = true;
        return false;
    }

    z_stream _stream{};
    bool _ended = false;
    bool _failed = false;
};

// Qt 6.4 takes one error per reply, even after a cancel: a reply aborted after its transfer ended
// with an HTTP error status gets that status as a second error, and Qt warns "this method must
// only be called once". 6.8 lets a cancel stand (both libraries read: 6.4 warns on any second
// error, 6.8 not after OperationCanceledError).
bool secondErrorAfterCancelWarns() {
    static const bool warns = QVersionNumber::fromString(QString::fromLatin1(qVersion())) < QVersionNumber(6, 8);
    return warns;
}

// Aborts a reply still going. Not one that has reported its error already (a 4xx whose status the
// toolkit's HTTP thread reported before our abort ran): the abort would be a second error on it,
// and that reply finishes by itself. Where a late status after the abort would warn too, a reply
// with an error status is left to end and drained, unless `always` (its lifetime is over).
void stop(QNetworkReply* reply, bool always = false) {
    if (!reply->isRunning() || reply->error() != QNetworkReply::NoError) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!always && status >= 400 && secondErrorAfterCancelWarns()) return;
    reply->abort();
}

Outcome tooLargeOutcome(int status, bool packed) {
    Outcome outcome;
    outcome.answer.status = status;
    outcome.answer.tooLarge = true;
    outcome.answer.packed = packed;
    return outcome;
}

}  // namespace

bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

QUrl HttpExchange::parseUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) throw failure(connectScreenTexts().addressInvalid.arg(url.errorString()));
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw failure(connectScreenTexts().addressScheme.arg(scheme));
    if (url.host().isEmpty()) throw failure(connectScreenTexts().addressNoHost);
    return url;
}

std::runtime_error answerTooLarge(const HttpAnswer& answer) {
    const qint64 kib = HttpExchange::maxBodyBytes / 1024;
    const ConnectScreenTexts& texts = connectScreenTexts();
    return failure((answer.packed ? texts.answerPackedTooLarge : texts.answerTooLarge).arg(kib));
}

namespace {

// One reply's answer as it arrives: the body counted as it is read, as sent and unpacked, within
// the cap (an announced length over it ends the body early), the TLS errors, and the outcome for
// the waiter. Shared by the reply's connections, so it lives as long as they do.
class AnswerReader {
public:
    AnswerReader(QNetworkReply* reply, QUrl url, platform::Pending<Outcome> pending)
        : _reply(reply), _url(std::move(url)), _pending(std::move(pending)) {}

    void readyRead() {
        if (_tooLarge) {
            _reply->readAll();  // a reply left to end is drained, or the toolkit would keep it all
            return;
        }
        startBody();
        const QByteArray bytes = _reply->readAll();
        _received += bytes.size();
        if (_received > HttpExchange::maxBodyBytes) return refuse(false);
        if (!_unpacker)
            _body += bytes;
        else if (!_unpacker->feed(bytes, _body, HttpExchange::maxBodyBytes))
            refuse(true);
    }
    void announced(qint64 total) {
        if (!_tooLarge && total > HttpExchange::maxBodyBytes) refuse(false);
    }
    void tlsErrors(const QList<QSslError>& errors) { _tlsErrors = errors; }
    // Does nothing for the waiter when it has timed out or the refusal answered it.
    void finished() {
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!_tooLarge && !isTransportError(_reply->error()) && status.isValid()) takeRest();
        _pending.resolve(outcome(status));
    }

private:
    void startBody() {
        if (_started) return;
        _started = true;
        _unpacker = Unpacker::forEncoding(_reply->rawHeader("Content-Encoding"));
    }
    // What readyRead had not taken yet, and a packed body must have arrived whole.
    void takeRest() {
        const QByteArray rest = _reply->readAll();
        startBody();
        if (!_unpacker) {
            _body += rest;
            if (_body.size() > HttpExchange::maxBodyBytes) refuse(false);
        } else if (!_unpacker->feed(rest, _body, HttpExchange::maxBodyBytes) || !_unpacker->ended()) {
            refuse(true);
        }
    }
    // The answer is known at once when its status is; the reply is stopped from the event loop
    // (the toolkit is still inside its own delivery here), and what still comes is dropped.
    void refuse(bool packed) {
        _tooLarge = true;
        _packed = packed;
        _body = QByteArray();
        _unpacker.reset();
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) _pending.resolve(tooLargeOutcome(status.toInt(), packed));
        QMetaObject::invokeMethod(_reply, [reply = _reply]() { stop(reply); }, Qt::QueuedConnection);
    }
    Outcome outcome(const QVariant& status) {
        Outcome outcome;
        if (_tooLarge && status.isValid()) {
            outcome = tooLargeOutcome(status.toInt(), _packed);
        } else if (isTransportError(_reply->error()) || !status.isValid()) {
            outcome.networkError = network::replyFailure(_reply->error(), _url, _reply->errorString(), _tlsErrors);
        } else {
            outcome.answer.status = status.toInt();
            outcome.answer.body = std::move(_body);
        }
        return outcome;
    }

    QNetworkReply* _reply;
    QUrl _url;
    platform::Pending<Outcome> _pending;
    QByteArray _body;
    qint64 _received = 0;  // bytes as sent
    bool _started = false;
    std::unique_ptr<Unpacker> _unpacker;
    bool _tooLarge = false;
    bool _packed = false;  // tooLarge: a packed body that did not unpack within the cap
    QList<QSslError> _tlsErrors;
};

QNetworkReply* startRequest(QNetworkAccessManager& manager, const QByteArray& method, const QUrl& url,
                            const HttpExchange::Headers& headers, const QByteArray& body) {
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // A redirect would carry the password elsewhere; a 3xx is an answer like any other.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Named by us, so the toolkit hands packed bodies over as they came and Unpacker unpacks them.
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    return method == "GET"    ? manager.get(request)
           : method == "POST" ? manager.post(request, body)
                              : manager.sendCustomRequest(request, method, body);
}

}  // namespace

QCoro::Task<HttpAnswer> HttpExchange::send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                           std::chrono::milliseconds limit) {
    // The manager owns the reply and the timers; it lives until the reply has finished, even
    // when the waiter below has long given up.
    auto* manager = new QNetworkAccessManager();
    QNetworkReply* reply = startRequest(*manager, method, url, headers, body);
    platform::Pending<Outcome> pending;
    auto reader = std::make_shared<AnswerReader>(reply, url, pending);
    QObject::connect(reply, &QNetworkReply::readyRead, manager, [reader]() { reader->readyRead(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, manager,
                     [reader](qint64, qint64 total) { reader->announced(total); });
    QObject::connect(reply, &QNetworkReply::sslErrors, manager,
                     [reader](const QList<QSslError>& errors) { reader->tlsErrors(errors); });
    QObject::connect(reply, &QNetworkReply::finished, manager, [reader, manager]() {
        reader->finished();
        manager->deleteLater();
    });
    // Precise: a coarse timer may fire up to 5 % early, and the limit is a promise to wait that long.
    QTimer::singleShot(limit, Qt::PreciseTimer, manager, [pending]() mutable {
        Outcome outcome;
        outcome.timedOut = true;
        pending.resolve(std::move(outcome));
    });
    QTimer::singleShot(limit * lifetimeInLimits, manager, [reply]() { stop(reply, true); });

    Outcome outcome = co_await pending;
    if (outcome.timedOut) {
        throw failure(connectScreenTexts().answerLate.arg(std::chrono::duration<double>(limit).count(), 0, 'g', 3));
    }
    if (!outcome.networkError.isEmpty()) throw failure(outcome.networkError);
    co_return std::move(outcome.answer);
}

}  // namespace korvalen
