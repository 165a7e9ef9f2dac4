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

bool isDigits(const QString& text, int length) {
    return text.size() == length && std::all_of(text.cbegin(), text.cend(), isAsciiDigit);
}

}  // namespace korvalen::text
