#pragma once
// The plugin layer's exception: a message for the standard error stream and the
// error code the host receives through its error flag.

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Joins message pieces (C strings, strings, integers) with nothing between them.
template <typename... Args>
struct StringConcatenator;

template <>
struct StringConcatenator<> {
  static std::string getString() { return std::string(); }
};

template <typename First, typename... Rest>
struct StringConcatenator<First, Rest...> {
  static std::string getString(First first, Rest... rest) {
    std::stringstream stream;
    stream << first << StringConcatenator<Rest...>::getString(std::move(rest)...);
    return stream.str();
  }
};

class H5Error : public std::runtime_error {
 public:
  template <typename... Args>
  explicit H5Error(int errorCode, Args... pieces)
      : std::runtime_error(StringConcatenator<Args...>::getString(std::move(pieces)...)),
        code(errorCode) {}
  ~H5Error() override = default;
  const char* what() const noexcept override { return std::runtime_error::what(); }

  int code;
  // The lines the host is shown before the message: what the failure that
  // caused this one said on the way (a file that could not be opened, a path
  // that could not be resolved).
  std::vector<std::string> linesBefore;
};
