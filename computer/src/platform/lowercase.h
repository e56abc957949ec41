// Case mapping of single characters, from the system's Unicode tables.
#pragma once

namespace computer::platform {

// The simple lowercase mapping of a Unicode code point (the character itself
// when it has none). ASCII is mapped without consulting the system.
char32_t to_lower(char32_t c);

}  // namespace computer::platform
