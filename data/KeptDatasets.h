#pragma once
// The datasets frames are read from, kept opened (their paths resolved,
// their object headers' messages read) for the frames after them, by all
// threads at once.
//
// A kept dataset is handed out again while the file it was resolved in is
// the same opening and the opener finds every file its external links led
// to current (the same file at its path, unchanged since it was opened): a
// file replaced, grown, shrunk or written to is opened anew, so files
// written or replaced later are seen. A dataset is not kept while a
// single-writer/multiple-reader writer has one of those files open, as such
// a writer rewrites structures in place.

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "data/FramePlan.h"
#include "data/H5File.h"

class KeptDatasets {
 public:
  // Datasets kept, at most this many: one in each slot.
  static constexpr size_t SLOTS = 64;

  explicit KeptDatasets(FileOpener& opener) : opener_(opener) {}

  // The dataset at `path` in `start`, as kept in slot `slot` (modulo SLOTS)
  // from an earlier frame while it holds, otherwise opened through the
  // opener and kept there where it may be. Datasets read together take
  // different slots: a stack of frames that of its data file's number, a
  // virtual dataset's source that of its place in the plan. The files its
  // links led to are added to `plan`'s files, also when it throws, and the
  // external raw data files it keeps its elements in, opened through the
  // opener (those it can open).
  std::shared_ptr<const Dataset> open(const H5File& start, const std::string& path, size_t slot, FramePlan& plan);

 private:
  // A dataset opened for frames: the path it was opened at, the file the
  // path was resolved in and every file its external links led to, in that order.
  struct Opened {
    std::string path;
    std::vector<H5File> files;
    std::shared_ptr<const Dataset> dataset;
  };

  FileOpener& opener_;
  std::shared_mutex lock_;
  std::array<std::shared_ptr<const Opened>, SLOTS> slots_;
};
