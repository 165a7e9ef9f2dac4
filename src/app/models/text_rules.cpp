#include "models/text_rules.h"

#include <algorithm>

namespace korvalen::text {

namespace {
bool isTrimmable(char16_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:  // the byte order mark that editors and clipboards leave behind
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
}  // namespace

QString trimWhiteSpace(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text.at(begin).unicode())) ++begin;
    while (end > begin && isTrimmable(text.at(end - 1).unicode())) --end;
    return text.mid(begin, end - begin);
}

QString digitsOnly(const QString& text, int maxLength) {
    QString digits;
    for (QChar c : text) {
        if (digits.size() >= maxLength) break;
        if (isAsciiDigit(c)) digits.append(c);
    }
    return digits;
}

DigitsEdit editDigits(const QString& before, const QString& after, int caret, int maxLength) {
    const qsizetype end = std::clamp<qsizetype>(caret, 0, after.size());
    // What stayed of `before` after the inserted text, then before it; the caret stands at the
    // inserted text's end, which places an insertion among equal characters.
    qsizetype kept = 0;
    while (kept < after.size() - end && kept < before.size() &&
           before.at(before.size() - 1 - kept) == after.at(after.size() - 1 - kept))
        ++kept;
    const qsizetype suffix = kept;
    qsizetype prefix = 0;
    while (prefix < after.size() - suffix && prefix < before.size() - suffix && before.at(prefix) == after.at(prefix))
        ++prefix;
    const QString inserted = after.mid(prefix, after.size() - suffix - prefix);
    const QString rest = before.left(prefix) + before.right(suffix);

    const qsizetype room = std::max<qsizetype>(0, maxLength - digitsOnly(rest, maxLength).size());
    const QString digits = digitsOnly(inserted, int(room));
    if (!inserted.isEmpty() && digits.isEmpty())
        return {before, int(std::min(prefix, before.size()))};
    const QString head = digitsOnly(before.left(prefix), maxLength);
    const QString text = digitsOnly(head + digits + before.right(suffix), maxLength);
    return {text, int(std::min<qsizetype>(head.size() + digits.size(), text.size()))};
}

bool isDigits(const QString& text, int length) {
    return text.size() == length && std::all_of(text.cbegin(), text.cend(), isAsciiDigit);
}

}  // namespace korvalen::text
