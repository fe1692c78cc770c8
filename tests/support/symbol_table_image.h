#pragma once
// Hand-built symbol-table groups: a local heap of names, symbol table nodes
// and version-1 B-tree nodes placed in a FileImage, for trees the HDF5 writer
// does not make (several levels with few members, corrupt nodes).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/file_image.h"

struct SymbolEntry {
  std::string name;
  uint64_t objectHeader = 0;
  uint32_t cacheType = 0;
  uint64_t scratch0 = 0;  // B-tree address, or soft-link value offset
  uint64_t scratch1 = 0;  // heap address
};

class SymbolTableImage {
 public:
  static constexpr size_t HEAP = 64;
  static constexpr size_t HEAP_DATA = 96;
  static constexpr size_t HEAP_DATA_SIZE = 2048;

  explicit SymbolTableImage(size_t size = 8192) : image_(size) {
    image_.putBytes(HEAP, "HEAP");
    image_.put64(HEAP + 8, HEAP_DATA_SIZE);
    image_.put64(HEAP + 16, H5Object::UNDEFINED_ADDRESS);
    image_.put64(HEAP + 24, HEAP_DATA);
    name("");  // offset 0: the empty name, key 0 of every node
  }

  // The heap offset of `text`, stored on first use.
  uint64_t name(const std::string& text) {
    for (const auto& stored : names_) {
      if (stored.first == text) return stored.second;
    }
    const uint64_t offset = next_;
    if (offset + text.size() >= HEAP_DATA_SIZE) throw std::length_error("the local heap is full");
    image_.putBytes(HEAP_DATA + offset, text);
    image_.put8(HEAP_DATA + offset + text.size(), 0);
    next_ += (text.size() + 8) / 8 * 8;
    names_.emplace_back(text, offset);
    return offset;
  }

  // A 40-byte entry at `at`.
  void entry(size_t at, const SymbolEntry& e) {
    image_.put64(at, name(e.name));
    image_.put64(at + 8, e.objectHeader);
    image_.put32(at + 16, e.cacheType);
    image_.put64(at + 24, e.scratch0);
    image_.put64(at + 32, e.scratch1);
  }

  // A symbol table message at `at`: the group's B-tree root is at `tree`, its heap is this one.
  void tableMessage(size_t at, size_t tree) {
    image_.put64(at, tree);
    image_.put64(at + 8, HEAP);
  }

  void symbolNode(size_t at, const std::vector<SymbolEntry>& entries) {
    image_.putBytes(at, "SNOD");
    image_.put8(at + 4, 1);
    image_.put16(at + 6, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) entry(at + 8 + 40 * i, entries[i]);
  }

  // A group node: keys.size() == children.size() + 1, keys by name.
  void treeNode(size_t at, uint8_t level, const std::vector<std::string>& keys, const std::vector<size_t>& children) {
    image_.putBytes(at, "TREE");
    image_.put8(at + 4, 0);
    image_.put8(at + 5, level);
    image_.put16(at + 6, children.size());
    image_.put64(at + 8, H5Object::UNDEFINED_ADDRESS);
    image_.put64(at + 16, H5Object::UNDEFINED_ADDRESS);
    for (size_t i = 0; i < keys.size(); ++i) image_.put64(at + 24 + 16 * i, name(keys[i]));
    for (size_t i = 0; i < children.size(); ++i) image_.put64(at + 32 + 16 * i, children[i]);
  }

  FileImage& image() { return image_; }

 private:
  FileImage image_;
  std::vector<std::pair<std::string, uint64_t>> names_;
  uint64_t next_ = 0;
};
