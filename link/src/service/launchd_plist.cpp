/*
 * Builds the launchd agent property list by joining strings, XML-escaping every string value. It
 * reads ProgramArguments back by plain text search, not an XML parser. That search handles lists
 * of the shape launchd_plist writes, and xml_unescape undoes what xml_escape wrote.
 */
#include "service/launchd_plist.h"

#include "service/service_text.h"

namespace tavik_link::service {

namespace {

std::string string_element(std::string_view text) { return "<string>" + xml_escape(text) + "</string>"; }

// The inverse of xml_escape for the five entities it writes; anything else
// is kept as it stands.
std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      // Every position is tried against each entity once. "&amp;lt;" gives "&lt;", not "<",
      // because the index moves past the replaced entity.
      if (text.substr(i).starts_with(entity)) {
        plain += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += text[i++];
  }
  return plain;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      // Every other byte, including those of multi-byte UTF-8, is copied unchanged.
      default: escaped += c;
    }
  }
  return escaped;
}

std::expected<std::string, std::string> launchd_plist(const std::string& executable, const std::string& home,
                                                      const std::string& log_file) {
  // The executable is checked together with the home, and again together with the log file.
  if (auto usable = check_service_paths(executable, home); !usable) return std::unexpected(usable.error());
  if (auto usable = check_service_paths(executable, log_file); !usable) return std::unexpected(usable.error());
  std::string arguments;
  // Arguments are written in the order executable, run, --home, home, each escaped in its own
  // string element.
  for (const std::string& argument : {executable, std::string("run"), std::string("--home"), home}) {
    arguments += "    " + string_element(argument) + "\n";
  }
  // The agent sets TAVIK_COMPUTER_NO_TRAY to 1, starts at load, and has ThrottleInterval set to 10
  // seconds. Standard output and standard error both go to log_file.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  " + string_element(kLaunchdLabel) + "\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n" + arguments +
         "  </array>\n"
         "  <key>EnvironmentVariables</key>\n"
         "  <dict>\n"
         "    <key>TAVIK_COMPUTER_NO_TRAY</key>\n"
         "    <string>1</string>\n"
         "  </dict>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         // Restarted after a failure only: a clean exit is a stop it chose.
         "  <key>KeepAlive</key>\n"
         "  <dict>\n"
         "    <key>SuccessfulExit</key>\n"
         "    <false/>\n"
         "  </dict>\n"
         "  <key>ThrottleInterval</key>\n"
         "  <integer>10</integer>\n"
         "  <key>StandardOutPath</key>\n"
         "  " + string_element(log_file) + "\n"
         "  <key>StandardErrorPath</key>\n"
         "  " + string_element(log_file) + "\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::vector<std::string>> launchd_program_arguments(std::string_view plist) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  // Only the first ProgramArguments key is used, and its array ends at the first "</array>" after
  // it.
  std::size_t at = plist.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t array_end = plist.find("</array>", at);
  if (array_end == std::string_view::npos) return std::nullopt;
  // The slice runs from just after the key to that "</array>", so only strings inside it are
  // taken.
  std::string_view array = plist.substr(at + kKey.size(), array_end - at - kKey.size());
  std::vector<std::string> arguments;
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  // Each string pair is read in order. An unclosed string makes the whole result nothing, while an
  // array with no strings gives an empty list.
  for (std::size_t i = array.find(kOpen); i != std::string_view::npos; i = array.find(kOpen, i)) {
    std::size_t start = i + kOpen.size();
    std::size_t end = array.find(kClose, start);
    if (end == std::string_view::npos) return std::nullopt;
    arguments.push_back(xml_unescape(array.substr(start, end - start)));
    i = end + kClose.size();
  }
  return arguments;
}

}  // namespace tavik_link::service
