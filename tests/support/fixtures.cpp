#include "support/fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fixture {
namespace {

namespace fs = std::filesystem;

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

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 64-bit FNV-1a: the same in every build, unlike std::hash.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The folder for scratchDir(), one per process, removed when the process that
// made it ends (not by a forked child that exits).
class ScratchRoot {
 public:
  ScratchRoot() : owner_(getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvic-tests-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the scratch folder");
    path_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ignored;
    if (getpid() == owner_) fs::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

const std::string& scratchRoot() {
  static const ScratchRoot root;
  return root.path();
}

// An exclusive lock on a file, shared with other processes; held until the
// object goes (closing the descriptor releases it).
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        throw std::runtime_error("cannot lock " + path);
      }
    }
  }
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

void run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("command failed (status " + std::to_string(status) + "): " + command);
}

// The fixture writer's code: the script, then every Python file of its
// package (fixture_writer/ beside it) in name order.
std::string writerText() {
  std::string text = readText(TARVIC_FIXTURE_WRITER);
  std::vector<fs::path> modules;
  for (const auto& entry : fs::directory_iterator(fs::path(TARVIC_FIXTURE_WRITER).parent_path() / "fixture_writer")) {
    if (entry.path().extension() == ".py") modules.push_back(entry.path());
  }
  std::sort(modules.begin(), modules.end());
  for (const fs::path& module : modules) text += '\0' + module.filename().string() + '\0' + readText(module.string());
  return text;
}

}  // namespace

Files readFiles(const std::string& dir) {
  Files files;
  files.dir = dir;
  std::istringstream manifest(readText(dir + "/manifest.txt"));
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

std::string Files::lookup(const std::string& key, const std::string& prefix) const {
  const std::string start = prefix + " ";
  for (const std::string& entry : values(key)) {
    if (entry.compare(0, start.size(), start) == 0) return entry.substr(start.size());
  }
  throw std::runtime_error("manifest has no " + key + " " + prefix);
}

uint64_t Files::address(const std::string& file, const std::string& path) const {
  return std::stoull(lookup("address", file + " " + path));
}

std::vector<char> Files::bytes(const std::string& relativePath) const {
  std::string text = readText(dir + "/" + relativePath);
  return std::vector<char>(text.begin(), text.end());
}

std::string scratchDir(const std::string& name) {
  std::string dir = scratchRoot() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Files make(const std::string& name, const std::vector<std::string>& args) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                          std::string::npos) {
    throw std::runtime_error("fixture name \"" + name + "\" is not a plain file name");
  }
  // The folder changes with the arguments and with the writer itself (the
  // script and its package beside it), so an edited writer or another use of
  // a name never meets stale files.
  static const std::string writer = writerText();
  std::string key = writer;
  for (const std::string& arg : args) key += '\0' + arg;
  std::ostringstream dir;
  dir << TARVIC_FIXTURE_DIR << "/" << name << "-" << std::hex << fnv1a(key);

  static std::mutex mutex;
  static std::map<std::string, Files> made;
  std::lock_guard<std::mutex> guard(mutex);
  auto found = made.find(dir.str());
  if (found != made.end()) return found->second;

  fs::create_directories(TARVIC_FIXTURE_DIR);
  FileLock lock(dir.str() + ".lock");
  const std::string complete = dir.str() + "/.complete";
  if (!fs::exists(complete)) {
    // The writer empties the folder first, so files of an attempt that failed
    // half-way are never mixed in.
    std::string command = shellQuote(TARVIC_FIXTURE_PYTHON) + " " + shellQuote(TARVIC_FIXTURE_WRITER) + " --out " +
                          shellQuote(dir.str());
    for (const std::string& arg : args) command += " " + shellQuote(arg);
    run(command);
    std::ofstream stamp(complete);
    if (!stamp) throw std::runtime_error("cannot write " + complete);
  }
  return made.emplace(dir.str(), readFiles(dir.str())).first->second;
}

}  // namespace fixture
