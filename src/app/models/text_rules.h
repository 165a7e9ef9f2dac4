#pragma once
// Small text rules shared by the endpoint rules and the connect form.

#include <QString>

namespace korvalen::text {

// Removes the Unicode White_Space characters and U+FEFF from both ends.
QString trimWhiteSpace(const QString& text);
// Keeps the ASCII digits of the text, in order, cut to at most maxLength of them.
QString digitsOnly(const QString& text, int maxLength);
// One edit of a field that holds at most maxLength ASCII digits. `before` is what the field
// held, `after` its text after the edit and `caret` the caret there (the end of what was typed or
// pasted). What the edit inserted keeps its digits, cut from its start to the room that the rest
// of the field leaves; an insertion of which nothing fits (a digit typed into a full field, a
// letter) is refused and `before` stays, so a full code cannot shift into another valid code.
// Deletions go through as they are.
struct DigitsEdit {
    QString text;
    int caret = 0;
};
DigitsEdit editDigits(const QString& before, const QString& after, int caret, int maxLength);
// Exactly `length` characters, each of them an ASCII digit.
bool isDigits(const QString& text, int length);

}  // namespace korvalen::text
