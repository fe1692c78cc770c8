#pragma once
// A JSON text written as it is built: objects, arrays, strings, numbers,
// booleans and null, with commas and escapes where they belong.

#include <optional>
#include <string>
#include <vector>

class Json {
 public:
  Json& beginObject() { return open('{'); }
  Json& endObject() { return close('}'); }
  Json& beginArray() { return open('['); }
  Json& endArray() { return close(']'); }
  // The name of the next member of the current object.
  Json& key(const std::string& name);
  Json& value(const std::string& text);
  Json& value(const char* text) { return value(std::string(text)); }
  // A number as the shortest decimal that reads back as the same double (or
  // float); one that is not finite is written as null.
  Json& value(double number);
  Json& value(float number);
  Json& value(long long number);
  Json& value(int number) { return value(static_cast<long long>(number)); }
  Json& value(size_t number) { return value(static_cast<long long>(number)); }
  Json& value(bool truth);
  Json& null();
  // A number, or null without one.
  Json& value(const std::optional<double>& number) { return number ? value(*number) : null(); }

  // The text, with a line end.
  std::string text() const { return text_ + "\n"; }

 private:
  void separate();
  Json& open(char bracket);
  Json& close(char bracket);

  std::string text_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
};
