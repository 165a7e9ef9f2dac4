/*
 * Checks a text as a web address, then passes the parsed URL on, to a detached process or to Qt's
 * desktop services depending on the platform.
 */
#include "platform/system_open.h"

#include <QUrl>

#ifdef Q_OS_MACOS
#include <QProcess>
#else
#include <QDesktopServices>
#endif

namespace korvalen::platform {

QString SystemOpen::program() {
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

bool SystemOpen::isSafeToOpen(const QString& url) {
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://"))) return false;
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty();
}

bool SystemOpen::open(const QString& url) {
    if (!isSafeToOpen(url)) return false;
    const QUrl parsed(url, QUrl::StrictMode);
#ifdef Q_OS_MACOS
    QProcess process;
    process.setProgram(program());
    // The encoded form keeps white space and control characters out of the argument.
    process.setArguments({parsed.toString(QUrl::FullyEncoded)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // True means only that the process started; its exit status is not looked at.
    return process.startDetached();
#else
    return QDesktopServices::openUrl(parsed);
#endif
}

}  // namespace korvalen::platform
