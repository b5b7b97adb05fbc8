/*
 * Rewrites control characters as visible escapes, once for plain text and once for finished JSON
 * text. The plain form asks utf8_length() about each position and then copies a whole sequence or
 * escapes it. The JSON form looks only for DEL and C1, and relies on its input being valid UTF-8
 * from a JSON writer.
 */
#include "logs/safe_text.h"

#include <fmt/format.h>

namespace vantrel::logs {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there does
// not start one (overlong forms and surrogates included).
size_t utf8_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto continuation = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b >= 0xC2 && b <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    // Below A0 the code point would be under U+0800 and fit in two bytes.
    if (b == 0xE0 && byte(i + 1) < 0xA0) return 0;
    // ED A0 and up would encode the surrogates from U+D800.
    if (b == 0xED && byte(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    if (b == 0xF0 && byte(i + 1) < 0x90) return 0;
    // F4 90 and up would lie beyond U+10FFFF, the last code point.
    if (b == 0xF4 && byte(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte equals the code point.
bool is_c1(std::string_view s, size_t i, size_t length) {
  return length == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

std::string c0_escape(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = utf8_length(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Skips one byte only, so valid text after a bad byte survives: E2 41 gives "\xe2" and then
      // "A".
      i += 1;
    } else if (c < 0x20 || c == 0x7F) {
      out += c0_escape(c);
      i += 1;
    } else if (is_c1(text, i, length)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string escape_json_controls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json[++i]));
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace vantrel::logs
