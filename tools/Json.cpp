#include "tools/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

void Json::separate() {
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
  afterKey_ = true;
  return *this;
}

Json& Json::value(const std::string& text) {
  separate();
  text_ += '"';
  for (const char c : text) {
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
