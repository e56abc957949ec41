// Canonical JSON text: the one spelling of a JSON value that its fingerprint
// is computed over. Object members in ascending byte order of their keys, no
// whitespace, numbers in the kind they were parsed as (integers in plain
// decimal, doubles with the shortest digits that read back to the same value),
// and a fixed set of string escapes. Any change here changes fingerprints of
// stored receipts, so the format is pinned by tests.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace computer::canonical_json {

// The canonical text of `value`. Bytes of a string or key that are not valid
// UTF-8 are written as U+FFFD, so that every value has a text.
std::string text(const nlohmann::json& value);

// As `text`, but a string or key that is not valid UTF-8 is refused with a
// description of the first bad byte: for writing files that must read back
// to the same value.
std::expected<std::string, std::string> strict_text(const nlohmann::json& value);

// A double as canonical text: "100.0", "12.34", "0.00001", "1e16", "-0.0".
// Non-finite values (which JSON cannot hold) are written as null.
std::string double_text(double value);

}  // namespace computer::canonical_json
