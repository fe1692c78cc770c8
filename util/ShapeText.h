#pragma once
// The extents of a dataset or a chunk as messages give them: "3 x 256 x 512",
// or "a single value" for a scalar.

#include <cstddef>
#include <string>
#include <vector>

inline std::string shapeText(const std::vector<size_t>& extents) {
  std::string text;
  for (size_t extent : extents) text += (text.empty() ? "" : " x ") + std::to_string(extent);
  return extents.empty() ? "a single value" : text;
}
