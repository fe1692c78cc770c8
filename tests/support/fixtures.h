#pragma once
// Fixture files written by the real HDF5 library (scripts/make_fixture.py),
// so that the reader is checked against files nobody here wrote.
//
// Fixtures are shared by every test process of the build (ctest -j runs each
// test case in a process of its own): they live in the build tree, in a folder
// named after the fixture and a hash of its arguments and of the writer
// script, and are written once, under a file lock. Treat them as read-only:
// a test that changes or truncates a file copies it into scratchDir() first.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

struct Files {
  std::string dir;     // the folder that holds everything written
  std::string master;  // the master file's path
  // The writer's manifest (manifest.txt: one "key value" line each; the value
  // is the rest of the line). `make_fixture.py --help` lists the keys.
  std::multimap<std::string, std::string> manifest;

  // The value of a manifest key; throws std::runtime_error when it is missing.
  std::string value(const std::string& key) const;
  // Every value of a key, in file order.
  std::vector<std::string> values(const std::string& key) const;
  // What follows `prefix` and a blank in the first value of `key` that starts
  // so: lookup("chunk_index", "data_000001.h5 /entry/data/data") gives the
  // index kind. Throws std::runtime_error when there is none.
  std::string lookup(const std::string& key, const std::string& prefix) const;
  // The object-header address of `path` as reached in the walk that led into
  // `file` (the file that holds the object, relative to `dir`):
  // address("data_000001.h5", "/entry/data/data_000001") is the frame
  // dataset's address in the data file.
  uint64_t address(const std::string& file, const std::string& path) const;
  // The bytes of a file in `dir`.
  std::vector<char> bytes(const std::string& relativePath) const;
};

// Runs the writer with `args` into the fixture folder for `name` (letters,
// digits, '-', '_' and '.') unless an earlier call, in this or another test
// process, has written it already. Throws std::runtime_error when the writer
// fails.
Files make(const std::string& name, const std::vector<std::string>& args);

// The files a writer put into `dir`, with its manifest.
Files readFiles(const std::string& dir);

// A fresh, empty folder under this process's scratch folder, which is removed
// when the process ends.
std::string scratchDir(const std::string& name);

}  // namespace fixture
