// Runtime helpers with the behaviour the programs were written against. Every number is
// written and read with "." whatever the process locale.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace vb {

// Leading number of a text: blanks, tabs and line feeds are skipped anywhere in it, "&H" and
// "&O" prefixes give hexadecimal and octal; reading stops at the first other character. A
// number beyond a Double (or past 32 bits after "&H"/"&O") raises Overflow (6).
double Val(const QString& text);

// True when the whole text (surrounding blanks allowed) is one number that Val can read.
bool IsNumeric(const QString& text);

// CSng of a text, as assigning it to a Single does: Type mismatch (13) when the text is not
// one number, Overflow (6) when it lies beyond a Single.
float CSng(const QString& text);

// Round half to even into 16 or 32 bits; out of range raises Overflow (6).
int16_t CInt(double value);
int32_t CLng(double value);

// Str$: the shortest text of up to 15 significant digits, a blank in front when not negative,
// no zero before the point (" .5").
QString Str(double value);

// CStr of a Single: up to 7 significant digits, no leading blank ("0.5", "1.234568E+07").
QString CStrSingle(float value);

// Format$(value, "0.00000"): five decimals, halves rounded away from zero; an infinity or NaN
// gives the runtime's "1.#INF", "-1.#INF" or "-1.#IND".
QString Format5(double value);

// CLng("&H" & digits): the digits read as a 32-bit pattern ("FFFF" 65535, "FFFFFFFF" -1).
// Not Val, which reads "&HFFFF" as a 16-bit -1. No digit at all is 0, as "&H" alone is; a
// character that is not hexadecimal (blanks included) raises Type mismatch (13), a value
// over 32 bits Overflow (6).
int32_t CLngHex(const QString& digits);

// Hex$: upper-case hexadecimal; negative values in two's complement of their width.
QString Hex(int32_t value);
QString Hex(int16_t value);

// Trim, LTrim, RTrim remove blanks (spaces) only; tabs stay.
QString Trim(const QString& text);
QString LTrim(const QString& text);
QString RTrim(const QString& text);

// Split: an empty text gives no parts; two delimiters in a row give an empty part.
QStringList Split(const QString& text, const QString& delimiter = QStringLiteral(" "));

// Replace every occurrence; an empty find text leaves the text as it is.
QString Replace(const QString& text, const QString& find, const QString& with);

// Text to bytes and back, one byte per character (characters above 255 become "?").
QByteArray ToLatin1(const QString& text);
QString FromLatin1(const QByteArray& bytes);

// The per-user settings store, where Windows keeps it: HKEY_CURRENT_USER
// "Software\\VB and VBA Program Settings\\<app>\\<section>", text values. GetSetting gives
// `default_value` for a missing key or value; SaveSetting raises Path/File access error (75)
// when the store cannot be written, and Invalid procedure call (5) for an empty name.
QString GetSetting(const QString& app, const QString& section, const QString& key,
                   const QString& default_value = QString());
void SaveSetting(const QString& app, const QString& section, const QString& key,
                 const QString& setting);

inline const QString vbCrLf = QStringLiteral("\r\n");
inline const QString vbCr = QStringLiteral("\r");
inline const QString vbLf = QStringLiteral("\n");

}  // namespace vb
