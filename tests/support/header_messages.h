#pragma once
// Header messages of objects in fixture files, found by the object-header
// address the fixture manifest gives.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "data/H5File.h"
#include "hdf5/H5ObjectHeader.h"

// The first message of `type` in the object header at `address` of `file`.
inline H5HeaderMessage headerMessage(const H5File& file, uint64_t address, uint16_t type) {
  const H5ObjectHeader header(H5Object(file.reader(), 0, address));
  for (int i = 0; i < header.numberOfMessages(); ++i) {
    if (header.headerMessage(i).type == type) return header.headerMessage(i);
  }
  throw std::runtime_error("no header message of type " + std::to_string(type));
}
