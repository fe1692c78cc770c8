#pragma once
// The kind of a read error and its message, as tests name outcomes:
// "NotFound: could not find x", "OutsideFile: read outside of file".

#include <stdexcept>
#include <string>

#include "util/Errors.h"

inline std::string errorOutcome(const std::exception& error) {
  const char* kind = "exception";
  if (dynamic_cast<const NotFound*>(&error)) {
    kind = "NotFound";
  } else if (dynamic_cast<const OutsideFile*>(&error)) {
    kind = "OutsideFile";
  } else if (dynamic_cast<const Damaged*>(&error)) {
    kind = "Damaged";
  } else if (dynamic_cast<const Unsupported*>(&error)) {
    kind = "Unsupported";
  } else if (dynamic_cast<const std::out_of_range*>(&error)) {
    kind = "out_of_range";
  } else if (dynamic_cast<const std::runtime_error*>(&error)) {
    kind = "runtime_error";
  }
  return std::string(kind) + ": " + error.what();
}
