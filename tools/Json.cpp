#include "tools/Json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

void Json::separate() {
  // The key already took the comma, so its value takes none: in {"a":1,"b":2} the comma comes from
  // writing "b".
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ",";
    first_.back() = false;
  }
}

Json& Json::open(char bracket) {
  separate();
  text_ += bracket;
  first_.push_back(true);
  return *this;
}

Json& Json::close(char bracket) {
  text_ += bracket;
  first_.pop_back();
  return *this;
}

Json& Json::key(const std::string& name) {
  value(name);
  text_ += ":";
  // Set only after the name is written, or separate() would spend the flag on the name itself.
  afterKey_ = true;
  return *this;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4),
// or 0 for a byte that starts none: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a code point above U+10FFFF.
size_t utf8Length(const std::string& text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  uint32_t lowest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1Fu, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0Fu, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07u, lowest = 0x10000;
  } else {
    return 0;
  }
  if (length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3Fu);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// Text in UTF-8 is written as it is; each byte that is not part of a
// well-formed UTF-8 sequence (a file name in another encoding, say) becomes
// the replacement character U+FFFD, escaped, so that the output is valid
// JSON for any bytes.
Json& Json::value(const std::string& text) {
  separate();
  text_ += '"';
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8Length(text, at);
    if (length == 0) {
      text_ += "\\ufffd";
      ++at;
      continue;
    }
    if (length > 1) {
      text_.append(text, at, length);
      at += length;
      continue;
    }
    const char c = text[at++];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (c == '\n') {
      text_ += "\\n";
    } else if (c == '\t') {
      text_ += "\\t";
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      text_ += escaped;
    } else {
      text_ += c;
    }
  }
  text_ += '"';
  return *this;
}

namespace {

// The shortest decimal that reads back as the same value of its type.
template <typename Number>
std::string shortestText(Number number) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, number);
  return std::string(text, written.ptr);
}

}  // namespace

Json& Json::value(double number) {
  if (!std::isfinite(number)) return null();
  separate();
  text_ += shortestText(number);
  return *this;
}

Json& Json::value(float number) {
  if (!std::isfinite(number)) return null();
  separate();
  text_ += shortestText(number);
  return *this;
}

Json& Json::value(long long number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

Json& Json::value(bool truth) {
  separate();
  text_ += truth ? "true" : "false";
  return *this;
}

Json& Json::null() {
  separate();
  text_ += "null";
  return *this;
}
