/*
 * Splits path text at slashes and joins it back, dropping empty pieces, so "/a//b/" comes back as
 * "/a/b"; the leading slash survives only as the absolute flag.
 */
#include "path/H5Path.h"

#include <sstream>

H5Path::H5Path(const std::string& text)
    : components_(splitPathStringIntoComponents(text)), absolute_(!text.empty() && text[0] == '/') {}

// from may be path.end(), which gives an empty path.
H5Path::H5Path(const H5Path& path, iterator from) : components_(from, path.end()), absolute_(false) {}

std::vector<std::string> H5Path::splitPathStringIntoComponents(const std::string& text) const {
  std::vector<std::string> components;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, '/')) {
    if (!piece.empty()) components.push_back(piece);
  }
  return components;
}

H5Path H5Path::operator+(const H5Path& other) const {
  // Appending to a copy keeps other's iterators valid even when a path is added to itself.
  H5Path sum(*this);
  sum.components_.insert(sum.components_.end(), other.components_.begin(), other.components_.end());
  return sum;
}

H5Path::operator std::string() const {
  std::string text = absolute_ ? "/" : "";
  for (auto it = components_.begin(); it != components_.end(); ++it) {
    if (it != components_.begin()) text += '/';
    text += *it;
  }
  return text;
}
