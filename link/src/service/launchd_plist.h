// The launchd agent that keeps `tavik-link run` serving one home on macOS,
// and the reading back of the home it names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_link::service {

inline constexpr std::string_view kLaunchdLabel = "ai.tavik.link";

// `text` with &, <, >, " and ' as XML entities.
std::string xml_escape(std::string_view text);

// The property list for `executable` serving `home` headless, kept alive
// after a failure and writing its output to `log_file`. All three paths must
// be absolute and free of control characters.
std::expected<std::string, std::string> launchd_plist(const std::string& executable, const std::string& home,
                                                      const std::string& log_file);

// The ProgramArguments of a property list written by launchd_plist,
// unescaped. Nothing when the list has none.
std::optional<std::vector<std::string>> launchd_program_arguments(std::string_view plist);

}  // namespace tavik_link::service
