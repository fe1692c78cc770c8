/*
 * Hands out open files by path, reusing a table entry while a fresh status of the path matches the
 * one its file was opened with. open() searches the table under the shared lock; on a miss it
 * opens the file with no lock held, keep() then stores it under the exclusive lock, and a failed
 * opening drops the entry through forget(). A shared counter stamps each use, which is how keep()
 * finds the entry to evict.
 */
#include "data/DataFileCache.h"

#include <algorithm>
#include <mutex>

#include "data/FileStatus.h"

namespace {

// Whether `file` is the file `now` describes (the status of its path), unchanged since it was opened.
bool isAsOpened(const H5File& file, const FileStatus& now) { return file.status().sameAs(now); }

}  // namespace

H5File DataFileCache::open(const std::string& path) {
  FileStatus now;
  if (fileStatus(path, now)) {
    std::shared_lock<std::shared_mutex> reading(lock_);
    for (const std::unique_ptr<Kept>& kept : kept_) {
      if (kept->path != path) continue;
      if (isAsOpened(kept->file, now)) {
        // Atomic because several threads holding only the shared lock may stamp one entry at once.
        kept->lastUse.store(uses_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        return kept->file;
      }
      break;
    }
  }
  try {
    const H5File file(path);
    keep(path, file);
    return file;
  } catch (...) {
    forget(path);  // a file that is gone is kept no longer
    throw;
  }
}

bool DataFileCache::isCurrent(const H5File& file) {
  FileStatus now;
  return fileStatus(file.path(), now) && isAsOpened(file, now);
}

void DataFileCache::keep(const std::string& path, const H5File& file) {
  const uint64_t use = uses_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::shared_mutex> writing(lock_);
  // Two threads that miss on the same path both arrive here; the later one replaces the entry, so
  // a path never has two.
  for (const std::unique_ptr<Kept>& kept : kept_) {
    if (kept->path == path) {
      kept->file = file;
      kept->lastUse.store(use, std::memory_order_relaxed);
      return;
    }
  }
  if (kept_.size() == MAX_FILES) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a->lastUse.load(std::memory_order_relaxed) < b->lastUse.load(std::memory_order_relaxed);
    });
    kept_.erase(oldest);
  }
  kept_.push_back(std::unique_ptr<Kept>(new Kept{path, file, {use}}));
}

void DataFileCache::forget(const std::string& path) {
  std::unique_lock<std::shared_mutex> writing(lock_);
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const auto& kept) { return kept->path == path; }),
              kept_.end());
}
