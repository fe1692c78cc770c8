#include "support/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fixture {
namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// One folder per test process, so that parallel test runs never share files.
const std::string& scratchRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvic-tests-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the scratch folder");
    return pattern;
  }();
  return root;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

Files readFiles(const std::string& dir) {
  Files files;
  files.dir = dir;
  std::ifstream manifest(dir + "/manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      files.manifest.emplace(line, "");
    } else {
      files.manifest.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  auto master = files.manifest.find("master");
  files.master = master == files.manifest.end() ? dir + "/master.h5" : dir + "/" + master->second;
  return files;
}

}  // namespace

std::string Files::value(const std::string& key) const {
  auto found = manifest.find(key);
  if (found == manifest.end()) throw std::runtime_error("manifest has no " + key);
  return found->second;
}

std::vector<std::string> Files::values(const std::string& key) const {
  std::vector<std::string> all;
  auto range = manifest.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) all.push_back(it->second);
  return all;
}

std::vector<char> Files::bytes(const std::string& relativePath) const {
  std::ifstream in(dir + "/" + relativePath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + dir + "/" + relativePath);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string scratchDir(const std::string& name) {
  std::string dir = scratchRoot() + "/" + name;
  run("rm -rf " + shellQuote(dir) + " && mkdir -p " + shellQuote(dir));
  return dir;
}

Files make(const std::string& name, const std::vector<std::string>& args) {
  static std::mutex mutex;
  static std::map<std::string, Files> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  std::string dir = scratchDir(name);
  std::string command = shellQuote(TARVIC_FIXTURE_PYTHON) + " " + shellQuote(TARVIC_FIXTURE_WRITER) + " --out " +
                        shellQuote(dir);
  for (const std::string& arg : args) command += " " + shellQuote(arg);
  run(command);
  return made.emplace(name, readFiles(dir)).first->second;
}

}  // namespace fixture
