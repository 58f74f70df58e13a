// Values as text, for bag files and scripts.
//
// Literals: "text" (UTF-8; escapes \" \\ \n \r \t \xHH \uHHHH), numbers (a whole number
// that fits 32 bits is VT_I4, 0x.. hexadecimal too; others and any with "." or an exponent
// VT_R8; "." whatever the locale), True and False, missing (an omitted optional argument),
// empty, and arrays bytes(..), shorts(..), longs(..), doubles(..), texts(..) of literals
// separated by commas. Formatting gives the same forms; other arrays show as
// variants(..), several dimensions as name[d1,d2](..) in storage order, an interface as
// object or nothing.
#pragma once

#include <string>
#include <string_view>

#include "com/variant.h"

namespace com {

// False with a reason when the text is not one literal.
bool parse_literal(std::string_view text, VARIANT* value, std::string* error);
// By-reference values are shown as what they point to.
std::string format_literal(const VARIANT& value);
// True when format_literal's text reads back as the same value (no interfaces inside).
bool has_literal(const VARIANT& value);
// "0x80040500"
std::string hresult_text(HRESULT hr);

}  // namespace com
