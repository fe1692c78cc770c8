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
  int first = 1;  // the frames read: first to last, from 1
  int last = 0;   // 0: the header's number of frames
  bool json = false;  // the summary as one JSON object
  // Says why a failed frame failed; without it the plugin's lines alone say so.
  const FrameDiagnosis* diagnosis = nullptr;
  bool listAllFailures = false;  // otherwise the first FAILURES_LISTED failed frames are listed with their lines
  // Set to follow a collection still being written (--follow): tells how far
  // its writer has come. The frames are then read as they arrive.
  std::function<WritingState()> follow;
  double timeoutSeconds = 60;  // following stops when no frame was read or written for this long
};

constexpr size_t FAILURES_LISTED = 20;

// Reads frames first to last (with `follow`, as they are written), shows the
// progress on the standard error stream (or on the standard output when only
// that is a terminal), and writes the summary to `out`: the frames read, the
// failures grouped by cause and file (runs of frames that fail for the same
// reason in the same file), each with the plugin's lines for its first frame,
// and the rate of the frames read. Returns the number of frames that failed.
size_t verifyCollection(const PluginCollection& collection, const VerifyOptions& options, std::ostream& out);
