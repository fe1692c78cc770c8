#pragma once
// The objects a fixture manifest lists: "address FILE PATH ADDR",
// "header FILE PATH VERSION BLOCKS" and "links FILE PATH KIND" lines, split
// into their fields.

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace fixture {

struct ObjectAddress {
  std::string start;  // relative to the fixture folder: the file the walk to the object started in
  std::string file;   // relative to the fixture folder: the file that holds the object
  std::string path;   // as reached from `start`
  size_t address;    // of the object header, as the HDF5 library reports it
};

struct ObjectHeaderRecord {
  std::string file;
  std::string path;
  int version;
  int blocks;  // the first block and every continuation block
};

// In manifest order. The writer lists the objects of each file it walks,
// starting in that file, and closes the list with the file's "superblock" line.
inline std::vector<ObjectAddress> objectAddresses(const Files& files) {
  std::vector<ObjectAddress> all;
  size_t walked = 0;  // objects whose start file is known
  std::ifstream manifest(files.dir + "/manifest.txt");
  std::string key;
  while (manifest >> key) {
    if (key == "address") {
      ObjectAddress object;
      manifest >> object.file >> object.path >> object.address;
      all.push_back(object);
    } else if (key == "superblock") {
      std::string start;
      manifest >> start;
      for (; walked < all.size(); ++walked) all[walked].start = start;
    }
    std::getline(manifest, key);  // the rest of the line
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

// The address the manifest gives for `path` reached from `file` and held
// there; throws std::runtime_error when it has none.
inline size_t addressOf(const Files& files, const std::string& file, const std::string& path) {
  for (const ObjectAddress& object : objectAddresses(files)) {
    if (object.start == file && object.file == file && object.path == path) return object.address;
  }
  throw std::runtime_error("manifest has no address of " + path + " in " + file);
}

}  // namespace fixture
