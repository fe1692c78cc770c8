#pragma once
// The data files of an open collection, opened once and kept for the frames
// that follow, by all threads at once.
//
// A file is handed out again only while the file at its path is still the
// one opened, unchanged: every open() looks at the path with stat(). A file
// replaced by another (a new inode), grown (chunks written later), shrunk or
// written to (a new time of the last change) is opened anew, so what a frame
// reads is read from the file as it is now, and no metadata read before the
// change is taken for what the file holds; a file handed out earlier stays
// readable for the reader holding it. A file that no longer exists fails as
// H5File(path) does.
//
// The table is read under a shared lock; only a miss takes it exclusively.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/H5File.h"

class DataFileCache final : public FileOpener {
 public:
  // At most this many files stay open; the one used longest ago goes first.
  static constexpr size_t MAX_FILES = 64;

  H5File open(const std::string& path) override;
  // With the same look at the path as open(), for a file it handed out.
  bool isCurrent(const H5File& file) override;

 private:
  struct Kept {
    std::string path;
    H5File file;
    std::atomic<uint64_t> lastUse;
  };

  void keep(const std::string& path, const H5File& file);
  void forget(const std::string& path);

  std::shared_mutex lock_;
  std::vector<std::unique_ptr<Kept>> kept_;
  std::atomic<uint64_t> uses_{0};
};
