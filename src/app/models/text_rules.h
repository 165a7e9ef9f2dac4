#pragma once
// Small text rules shared by the endpoint rules and the connect form.

#include <QString>

namespace korvalen::text {

// Removes the Unicode White_Space characters and U+FEFF from both ends.
QString trimWhiteSpace(const QString& text);
// Keeps the ASCII digits of the text, in order, cut to at most maxLength of them.
QString digitsOnly(const QString& text, int maxLength);
// Exactly `length` characters, each of them an ASCII digit.
bool isDigits(const QString& text, int length);

}  // namespace korvalen::text
