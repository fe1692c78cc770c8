#pragma once
// An object header (version 1 or 2) and the list of its messages, gathered
// from the first block and every continuation block at construction.

#include <cstdint>
#include <vector>

#include "hdf5/H5Object.h"

struct H5HeaderMessage {
  H5Object object;  // the message's data, behind its prefix
  uint16_t type;
  uint16_t size;    // bytes of data, as the prefix gives it
};

class H5ObjectHeader : public H5Object {
 public:
  static constexpr uint16_t CONTINUATION = 16;

  H5ObjectHeader() = default;
  // The header where `obj` points; throws Damaged for a header of
  // no known version or a malformed block, NotFound for one that
  // reaches past the end of the file.
  explicit H5ObjectHeader(const H5Object& obj);

  int version() const;
  uint16_t numberOfMessages() const { return static_cast<uint16_t>(messages_.size()); }
  H5HeaderMessage headerMessage(int i) const;

 private:
  void _init();
  void _initV1();
  void _initV2();
  void _addBlockV2(size_t start, size_t length, size_t creationOrderSize);

  std::vector<H5HeaderMessage> messages_;
};
