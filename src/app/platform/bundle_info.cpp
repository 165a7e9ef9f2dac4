#include "platform/bundle_info.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace korvalen::platform {

QVariantMap BundleInfo::infoDictionary() {
    QVariantMap info;
#ifdef __APPLE__
    if (CFBundleRef bundle = CFBundleGetMainBundle()) {
        CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
        if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
            auto text = static_cast<CFStringRef>(value);
            const CFIndex length = CFStringGetLength(text);
            QString version(length, Qt::Uninitialized);
            CFStringGetCharacters(text, CFRangeMake(0, length), reinterpret_cast<UniChar*>(version.data()));
            info.insert(QStringLiteral("CFBundleShortVersionString"), version);
        }
    }
#else
    info.insert(QStringLiteral("CFBundleShortVersionString"), QStringLiteral(KORVALEN_VERSION));
#endif
    return info;
}

QString BundleInfo::windowTitle(const QVariantMap& info) {
    const QVariant version = info.value(QStringLiteral("CFBundleShortVersionString"));
    if (version.typeId() == QMetaType::QString && !version.toString().isEmpty())
        return QStringLiteral("Korvalen v") + version.toString();
    return QStringLiteral("Korvalen");
}

}  // namespace korvalen::platform
