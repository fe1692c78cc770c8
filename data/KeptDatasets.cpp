#include "data/KeptDatasets.h"

#include <algorithm>
#include <mutex>

namespace {

// The files of an opener, handed out and listed.
class ListingOpener final : public FileOpener {
 public:
  ListingOpener(FileOpener& opener, std::vector<H5File>& files) : opener_(opener), files_(files) {}

  H5File open(const std::string& path) override {
    files_.push_back(opener_.open(path));
    return files_.back();
  }

 private:
  FileOpener& opener_;
  std::vector<H5File>& files_;
};

// Adds to `plan` the external raw data files `dataset` keeps its elements
// in, as `opener` has them open now, so that a file written to while the
// frame is read is seen to have changed. One that cannot be opened is left
// out: the read of the frame fails on it with its own line.
void listRawFiles(const Dataset& dataset, FileOpener& opener, FramePlan& plan) {
  for (const auto& file : dataset.externalFiles()) {
    try {
      plan.readsFrom(opener.open(file.first));
    } catch (const FileNotOpened&) {
    }
  }
}

}  // namespace

std::shared_ptr<const Dataset> KeptDatasets::open(const H5File& start, const std::string& path, size_t slot,
                                                  FramePlan& plan) {
  slot %= SLOTS;
  std::shared_ptr<const Opened> kept;
  {
    const std::shared_lock<std::shared_mutex> reading(lock_);
    kept = slots_[slot];
  }
  if (kept && kept->path == path && kept->files.front().sameOpening(start) &&
      std::all_of(kept->files.begin() + 1, kept->files.end(),
                  [this](const H5File& file) { return opener_.isCurrent(file); })) {
    for (auto file = kept->files.begin() + 1; file != kept->files.end(); ++file) plan.readsFrom(*file);
    listRawFiles(*kept->dataset, opener_, plan);
    return kept->dataset;
  }
  auto opened = std::make_shared<Opened>();
  opened->path = path;
  opened->files.push_back(start);
  ListingOpener listing(opener_, opened->files);
  try {
    opened->dataset = std::make_shared<const Dataset>(start, path, listing);
  } catch (...) {
    for (auto file = opened->files.begin() + 1; file != opened->files.end(); ++file) plan.readsFrom(*file);
    throw;
  }
  for (auto file = opened->files.begin() + 1; file != opened->files.end(); ++file) plan.readsFrom(*file);
  listRawFiles(*opened->dataset, opener_, plan);
  // What a writer still has open may change in place, at the same size.
  if (std::none_of(opened->files.begin(), opened->files.end(),
                   [](const H5File& file) { return file.openBySwmrWriter(); })) {
    const std::unique_lock<std::shared_mutex> writing(lock_);
    slots_[slot] = opened;
  }
  return opened->dataset;
}
