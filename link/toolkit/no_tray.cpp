// The tray entries of a build without a windowing toolkit.
#include "tray/tray.h"

namespace tavik_link::tray {

std::expected<void, std::string> desktop(const desktop::DesktopOptions&, bool) { return std::unexpected(kTrayNotBuilt); }

std::expected<void, std::string> serve(const config::ComputerConfig&, bool) { return std::unexpected(kTrayNotBuilt); }

}  // namespace tavik_link::tray
