/*
 * Turns activity entries into single JSON lines and reads them back. encode passes every text
 * field through bounded, keeps at most kMaxPaths paths, records how many were dropped as
 * pathsOmitted, and ends the line with a newline. decode works the other way. It rejects lines
 * that are over-long, not JSON, not an object, or missing time, kind, name or status. Optional
 * fields of the wrong type are skipped rather than failing the line. add_path applies the same
 * caps when an Entry is being built, so paths are bounded both when they go in and when they are
 * written.
 */
#include "activity/entry.h"

#include <utility>

#include "json_read.h"

namespace computer::activity {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns a pointer into `object`, so the pointer is valid only while that JSON value lives. It
// gives null both when the key is absent and when its value is not a string.
const std::string* string_at(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// is_number_integer also accepts unsigned JSON integers, which get<std::int64_t> then converts.
// Floating-point numbers count as absent.
std::optional<std::int64_t> integer_at(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

// Text that fits comes back unchanged. Otherwise the cut mark replaces the tail: with max_bytes 10
// and a 3-byte mark, keep starts at 7. When max_bytes is no larger than the mark, keep is 0 and
// the result is the mark alone.
std::string bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t keep = max_bytes > kCutMark.size() ? max_bytes - kCutMark.size() : 0;
  // Back off to the first byte of a character, so that the cut does not
  // leave half a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string cut(text.substr(0, keep));
  cut.append(kCutMark);
  return cut;
}

// Paths past the cap are counted but not stored, so an Entry's paths stay at or below kMaxPaths
// when filled through here.
void Entry::add_path(std::string path) {
  if (paths.size() >= kMaxPaths) {
    ++paths_omitted;
    return;
  }
  paths.push_back(bounded(path, kMaxPathBytes));
}

std::string encode(const Entry& entry) {
  ordered_json line;
  line["time"] = bounded(entry.time, kMaxTextBytes);
  line["kind"] = bounded(entry.kind, kMaxTextBytes);
  line["name"] = bounded(entry.name, kMaxTextBytes);
  line["id"] = bounded(entry.id, kMaxTextBytes);
  line["cwd"] = bounded(entry.cwd, kMaxPathBytes);
  ordered_json paths = ordered_json::array();
  // The cap is applied again because paths may also be filled directly, bypassing add_path.
  for (std::size_t i = 0; i < entry.paths.size() && i < kMaxPaths; ++i) {
    paths.push_back(bounded(entry.paths[i], kMaxPathBytes));
  }
  line["paths"] = std::move(paths);
  // Adds the paths dropped by add_path to any the loop above left out. For example, 2 already
  // omitted plus 5 entries beyond kMaxPaths gives pathsOmitted 7. A total of zero writes no key.
  std::size_t omitted = entry.paths_omitted + (entry.paths.size() > kMaxPaths ? entry.paths.size() - kMaxPaths : 0);
  if (omitted > 0) line["pathsOmitted"] = omitted;
  line["status"] = bounded(entry.status, kMaxTextBytes);
  if (entry.error_code) line["errorCode"] = bounded(*entry.error_code, kMaxTextBytes);
  if (entry.duration_ms) line["durationMs"] = *entry.duration_ms;
  if (entry.exit_code) line["exitCode"] = *entry.exit_code;
  if (entry.reason) line["reason"] = bounded(*entry.reason, kMaxTextBytes);
  if (entry.invocation) line["invocation"] = bounded(*entry.invocation, kMaxTextBytes);
  // Paths need not be UTF-8; a replacement character keeps the line valid
  // JSON rather than losing it.
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

std::expected<Entry, std::string> decode(std::string_view line) {
  // Length is checked before parsing, so an oversized line costs no parse work.
  if (line.size() > kMaxLineBytes) return std::unexpected(std::string("line too long"));
  auto parsed = json_read::parse_bounded(line);
  // The parser's own text is long and says little to a person.
  if (!parsed) return std::unexpected(parsed.error() == json_read::too_deep() ? parsed.error() : "not JSON");
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  const json& object = *parsed;
  Entry entry;
  // Loops over the four required string fields and fails on the first that is missing or not a
  // string, naming it in the error.
  for (auto [key, field] : {std::pair{"time", &entry.time}, std::pair{"kind", &entry.kind},
                            std::pair{"name", &entry.name}, std::pair{"status", &entry.status}}) {
    const std::string* value = string_at(object, key);
    if (!value) return std::unexpected("missing " + std::string(key));
    *field = *value;
  }
  if (const std::string* id = string_at(object, "id")) entry.id = *id;
  if (const std::string* cwd = string_at(object, "cwd")) entry.cwd = *cwd;
  if (auto paths = object.find("paths"); paths != object.end() && paths->is_array()) {
    for (const json& path : *paths) {
      if (path.is_string()) entry.paths.push_back(path.get<std::string>());
    }
  }
  // Zero or negative counts are ignored, so paths_omitted keeps its default.
  if (auto omitted = integer_at(object, "pathsOmitted"); omitted && *omitted > 0) {
    entry.paths_omitted = static_cast<std::size_t>(*omitted);
  }
  if (const std::string* code = string_at(object, "errorCode")) entry.error_code = *code;
  // Assigned directly, so an absent or non-integer durationMs leaves the optional empty.
  entry.duration_ms = integer_at(object, "durationMs");
  if (auto code = integer_at(object, "exitCode")) entry.exit_code = static_cast<int>(*code);
  if (const std::string* reason = string_at(object, "reason")) entry.reason = *reason;
  if (const std::string* invocation = string_at(object, "invocation")) entry.invocation = *invocation;
  return entry;
}

}  // namespace computer::activity
