#include "models/secret_mask.h"

namespace korvalen::text {

namespace {

// A neighbour continues the secret when it is of the same kind as the secret's character beside
// it: a digit next to a digit, a letter next to a letter.
bool continues(QChar secretEdge, QChar neighbour) {
    if (secretEdge.isDigit()) return neighbour.isDigit();
    if (secretEdge.isLetter()) return neighbour.isLetter();
    return false;
}

}  // namespace

QString maskSecret(const QString& text, const QString& secret) {
    if (secret.isEmpty()) return text;
    QString result;
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(secret); at >= 0; at = text.indexOf(secret, at + 1)) {
        if (at < from) continue;  // overlaps the occurrence just replaced
        const qsizetype end = at + secret.size();
        if (at > 0 && continues(secret.front(), text[at - 1])) continue;
        if (end < text.size() && continues(secret.back(), text[end])) continue;
        result += QStringView(text).mid(from, at - from);
        result += QLatin1String("***");
        from = end;
    }
    result += QStringView(text).mid(from);
    return result;
}

}  // namespace korvalen::text
