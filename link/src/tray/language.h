// The language of the tray's texts, chosen once at start.
#pragma once

#include <string_view>

namespace tavik_link::tray {

enum class Language { Chinese, English };

// Chinese when `preference` (a locale name such as "zh_CN.UTF-8", or the
// system's list of preferred languages such as `(\n    "zh-Hans-CN"\n)`)
// starts with "zh" once leading blanks, quotes and opening parentheses are
// stripped and letters lower-cased; English otherwise.
Language language_of(std::string_view preference);

// The system's preferred language where the system keeps one (macOS), else
// the locale of the environment: LC_ALL, LC_MESSAGES, then LANG, the first
// that is set and not empty.
Language detect_language();

// Picks the text of `language` from a pair.
inline const char* pick(Language language, const char* chinese, const char* english) {
  return language == Language::Chinese ? chinese : english;
}

}  // namespace tavik_link::tray
