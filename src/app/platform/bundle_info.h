#pragma once
// The application bundle's information dictionary. On macOS it is the main bundle's
// Info.plist; elsewhere it holds what the build stamps in.

#include <QString>
#include <QVariantMap>

namespace korvalen::platform {

class BundleInfo {
public:
    static QVariantMap infoDictionary();
    // "Korvalen v" + CFBundleShortVersionString when that is a non-empty text, else "Korvalen".
    static QString windowTitle(const QVariantMap& info);
};

}  // namespace korvalen::platform
