/*
 * Decides between Chinese and English for the tray's texts, from the system's preference query or
 * else the locale variables.
 */
#include "tray/language.h"

#include <string>

#include "environment.h"
#include "platform/platform.h"
#include "program_output.h"
#include "utf8.h"

namespace tavik_link::tray {

Language language_of(std::string_view preference) {
  std::size_t start = 0;
  while (start < preference.size()) {
    char c = preference[start];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '(') {
      ++start;
    } else {
      break;
    }
  }
  std::string_view rest = preference.substr(start);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only the first two letters are compared, so "zh-Hant" and "ZH_TW" both give Chinese, while "z"
  // alone is too short and gives English.
  if (rest.size() >= 2 && lower(rest[0]) == 'z' && lower(rest[1]) == 'h') return Language::Chinese;
  return Language::English;
}

Language detect_language() {
  std::vector<std::string> query = computer::platform::language_preference_query();
  if (!query.empty()) {
    // A query that cannot run or fails falls through to the environment rather than deciding
    // English.
    if (auto output = program_output(query); output && output->succeeded) {
      return language_of(computer::utf8::decode_lossy(output->standard_output));
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = computer::environment::var_os(name);
    // An empty variable is skipped, so LANG still counts when LC_ALL is set but empty.
    if (value && !value->empty()) return language_of(*value);
  }
  return Language::English;
}

}  // namespace tavik_link::tray
