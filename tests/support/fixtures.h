#pragma once
// Fixture files written by the real HDF5 library (scripts/make_fixture.py),
// so that the reader is checked against files nobody here wrote.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

struct Files {
  std::string dir;     // the folder that holds everything written
  std::string master;  // the master file's path
  // The writer's manifest (manifest.txt: one "key value" line each; the value
  // is the rest of the line).
  std::multimap<std::string, std::string> manifest;

  // The value of a manifest key; throws std::runtime_error when it is missing.
  std::string value(const std::string& key) const;
  // Every value of a key, in file order.
  std::vector<std::string> values(const std::string& key) const;
  // The bytes of a file in `dir`.
  std::vector<char> bytes(const std::string& relativePath) const;
};

// Runs the writer with `args` into a folder named after `name` under the test
// scratch folder, once per process: later calls with the same name return the
// files already written. Throws std::runtime_error when the writer fails.
Files make(const std::string& name, const std::vector<std::string>& args);

// A fresh, empty folder under the test scratch folder.
std::string scratchDir(const std::string& name);

}  // namespace fixture
