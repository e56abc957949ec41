// The systemd user unit that keeps `tavik-link run` serving one home, and the
// reading back of the home it names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_link::service {

inline constexpr std::string_view kSystemdUnitName = "tavik-link.service";

// One ExecStart argument: double-quoted, with `\` and `"` escaped and `%` and
// `$` doubled so that systemd expands neither specifiers nor variables.
std::string systemd_quote(std::string_view argument);

// The unit text for `executable` serving `home` headless, restarted after a
// failure. Both paths must be absolute; a control character in either is
// refused, since no unit line can carry it as written.
std::expected<std::string, std::string> systemd_unit(const std::string& executable, const std::string& home);

// The ExecStart arguments of a unit written by systemd_unit, unquoted.
// Nothing when there is no ExecStart line or its quoting is not ours.
std::optional<std::vector<std::string>> systemd_exec_arguments(std::string_view unit);

}  // namespace tavik_link::service
