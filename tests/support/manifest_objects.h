#pragma once
// The objects a fixture manifest lists: "address FILE PATH ADDR",
// "header FILE PATH VERSION BLOCKS" and "links FILE PATH KIND" lines, split
// into their fields.

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace fixture {

struct ObjectAddress {
  std::string file;  // relative to the fixture folder: the file that holds the object
  std::string path;  // as reached from the file the walk started in
  size_t address;    // of the object header, as the HDF5 library reports it
};

struct ObjectHeaderRecord {
  std::string file;
  std::string path;
  int version;
  int blocks;  // the first block and every continuation block
};

inline std::vector<ObjectAddress> objectAddresses(const Files& files) {
  std::vector<ObjectAddress> all;
  for (const std::string& line : files.values("address")) {
    std::istringstream fields(line);
    ObjectAddress object;
    fields >> object.file >> object.path >> object.address;
    all.push_back(object);
  }
  return all;
}

inline std::vector<ObjectHeaderRecord> objectHeaders(const Files& files) {
  std::vector<ObjectHeaderRecord> all;
  for (const std::string& line : files.values("header")) {
    std::istringstream fields(line);
    ObjectHeaderRecord header;
    fields >> header.file >> header.path >> header.version >> header.blocks;
    all.push_back(header);
  }
  return all;
}

struct GroupStorage {
  std::string file;
  std::string path;
  std::string kind;  // symbol_table, compact or dense
};

inline std::vector<GroupStorage> groupStorage(const Files& files) {
  std::vector<GroupStorage> all;
  for (const std::string& line : files.values("links")) {
    std::istringstream fields(line);
    GroupStorage group;
    fields >> group.file >> group.path >> group.kind;
    all.push_back(group);
  }
  return all;
}

// The address the manifest gives for `path` in `file`; throws std::runtime_error when it has none.
inline size_t addressOf(const Files& files, const std::string& file, const std::string& path) {
  for (const ObjectAddress& object : objectAddresses(files)) {
    if (object.file == file && object.path == path) return object.address;
  }
  throw std::runtime_error("manifest has no address of " + path + " in " + file);
}

}  // namespace fixture
