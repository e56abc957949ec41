/*
 * Turns a sorted entry vector into one page. page reads the offset from the request's cursor,
 * moves at most the effective limit of entries out of the vector and, when entries remain, encodes
 * a cursor for the next offset. A cursor is the unpadded base64url text of the compact JSON of the
 * scope text and offset. Decoding refuses a cursor unless it carries exactly the current request's
 * scope text and a positive offset. The encoder and decoder share kAlphabet and its inverse,
 * alphabet_index.
 */
#include "management/browse_page.h"

#include <array>

#include "json_read.h"

namespace computer::management::browse {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet: returns a symbol's position, 0 to 63, or -1 for any other character,
// including the "=" of padded text.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string dump(const nlohmann::json& value) {
  // Compact output (indent -1) without escaping non-ASCII; invalid UTF-8 is replaced instead of
  // throwing, so dumping scope texts does not fail on bad bytes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four symbols per three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7, which is the 4 + 3
  // symbols written.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One trailing byte gives two symbols and two trailing bytes give three; the unused low bits of
  // the last symbol are zero and no "=" is appended.
  if (rest == 1) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  // Valid lengths are 0, 2 or 3 modulo 4; a lone last symbol carries only 6 bits, which is less
  // than a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int index = alphabet_index(c);
    if (index < 0) return std::unexpected("invalid symbol");
    // buffer keeps shifting left and its high bits fall off; only the unread low bits matter, and
    // the mask below takes the next byte from them. For "QQ", 16 then 16 give 1040 with 12 bits,
    // which yields byte 65 ("A") and leaves 4 zero bits.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, as an encoder leaves them: otherwise two
  // texts would decode to the same bytes.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::unexpected("invalid last symbol");
  return out;
}

std::string scope_text(std::string_view path, bool is_search, std::string_view order, std::string_view query,
                       std::string_view kind, bool include_hidden) {
  // A JSON array keeps the fields apart and fixes their order, so equal requests give equal text
  // and different fields cannot run together.
  nlohmann::json scope = nlohmann::json::array(
      {std::string(path), is_search, std::string(order), std::string(query), std::string(kind), include_hidden});
  return dump(scope);
}

std::string encode_cursor(std::string_view scope, std::uint64_t offset) {
  return base64url_encode(dump(nlohmann::json::array({std::string(scope), offset})));
}

namespace {

// Every failure, from bad base64 through a wrong shape to a foreign scope, reads as the same
// kInvalidCursor message.
std::expected<std::uint64_t, std::string> decode_cursor(std::string_view cursor, const std::string& scope) {
  auto bytes = base64url_decode(cursor);
  if (!bytes) return std::unexpected(std::string(kInvalidCursor));
  auto value = json_read::parse_bounded(*bytes);
  if (!value || !value->is_array() || value->size() != 2) return std::unexpected(std::string(kInvalidCursor));
  const nlohmann::json& stored_scope = (*value)[0];
  // Offset zero is refused because page only encodes offset + taken when it is below total, and
  // that sum is then at least 1.
  const nlohmann::json& offset = (*value)[1];
  if (!stored_scope.is_string() || stored_scope.get_ref<const std::string&>() != scope) {
    return std::unexpected(std::string(kInvalidCursor));
  }
  // Parsed text holds every non-negative integer as unsigned.
  if (!offset.is_number_unsigned() || offset.get<std::uint64_t>() == 0) {
    return std::unexpected(std::string(kInvalidCursor));
  }
  return offset.get<std::uint64_t>();
}

}  // namespace

std::expected<Page, std::string> page(std::vector<FileEntry> entries, const BrowseOptions& options,
                                      const std::string& scope) {
  std::uint64_t offset = 0;
  if (options.cursor) {
    auto decoded = decode_cursor(*options.cursor, scope);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    offset = *decoded;
  }
  Page result;
  const std::uint64_t total = entries.size();
  // start is clamped to total, so total - start cannot underflow; an offset past the end gives an
  // empty page with no cursor.
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t taken = std::min(options.effective_limit(), total - start);
  result.entries.reserve(taken);
  for (std::uint64_t i = start; i < start + taken; ++i) result.entries.push_back(std::move(entries[i]));
  // With 25 entries and limit 10, offset 0 takes entries 0 to 9 and encodes 10, and offset 10
  // encodes 20. Offset 20 takes 5 entries and, as 25 is not below 25, ends without a cursor.
  if (offset + taken < total) {
    result.truncated = true;
    result.next_cursor = encode_cursor(scope, offset + taken);
  }
  return result;
}

}  // namespace computer::management::browse
