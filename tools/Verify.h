#pragma once
// Reading every frame of a collection the way the host does: several threads
// asking the plugin for frame numbers taken from a shared counter.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/Info.h"
#include "tools/Plugin.h"

struct VerifyOptions {
  unsigned threads = 1;
  bool listAllFailures = false;  // otherwise the first FAILURES_LISTED failed frames are listed with their lines
  // Set to follow a collection still being written (--follow): tells how far
  // its writer has come. The frames are then read as they arrive.
  std::function<WritingState()> follow;
  double timeoutSeconds = 60;  // following stops when no frame was read or written for this long
};

constexpr size_t FAILURES_LISTED = 20;

// Reads frames 1 to the header's number of frames (with `follow`, as they
// are written), shows the progress on the standard error stream (or on the
// standard output when only that is a terminal), and writes the summary to
// `out`. Returns the number of frames that failed.
size_t verifyCollection(const PluginCollection& collection, const VerifyOptions& options, std::ostream& out);
