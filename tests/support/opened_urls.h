#pragma once
// What the desktop was asked to open, for screens tested on the offscreen platform (whose own
// desktop services open nothing): a QDesktopServices handler of web addresses, which Qt asks
// before any platform service, appending each address it gets as one line to `record`. In place
// for as long as it lives. (On macOS the program hands addresses to "open" instead.)

#include <QDesktopServices>
#include <QFile>
#include <QObject>
#include <QUrl>

namespace korvalen::test {

class OpenedUrls : public QObject {
    Q_OBJECT
public:
    explicit OpenedUrls(QString record) : _record(std::move(record)) {
        for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedUrls() override {
        for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
    }

public slots:
    void open(const QUrl& url) {
        QFile file(_record);
        if (file.open(QIODevice::Append)) file.write(url.toString(QUrl::FullyEncoded).toUtf8() + '\n');
    }

private:
    QString _record;
};

}  // namespace korvalen::test
