#pragma once
// Keeps a secret (the password) out of a text that is written somewhere, such as an error a server
// echoed back.

#include <QString>

namespace korvalen::text {

// The text with every whole occurrence of secret replaced by "***". An occurrence is whole unless
// it continues a longer number or word: a digit right before a secret that starts with a digit, a
// letter right before one that starts with a letter (the same at the end). So "密码271828错误"
// and "pw=271828" hide 271828, while a one-letter secret "e" leaves "Connection refused" alone.
QString maskSecret(const QString& text, const QString& secret);

}  // namespace korvalen::text
