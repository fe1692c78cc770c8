#pragma once
// A parsed HDF5 path: its non-empty components and whether it starts at the root.

#include <string>
#include <vector>

class H5Path {
 public:
  using iterator = std::vector<std::string>::const_iterator;

  H5Path() = default;
  explicit H5Path(const std::string& text);
  // The relative path of `path`'s components from `from` on.
  H5Path(const H5Path& path, iterator from);

  std::vector<std::string> splitPathStringIntoComponents(const std::string& text) const;
  bool isAbsolute() const { return absolute_; }
  iterator begin() const { return components_.begin(); }
  iterator end() const { return components_.end(); }
  bool empty() const { return components_.empty(); }

  // This path's components followed by `other`'s; the absolute flag is this path's.
  H5Path operator+(const H5Path& other) const;
  operator std::string() const;

 private:
  std::vector<std::string> components_;
  bool absolute_ = false;
};
