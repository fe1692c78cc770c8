#pragma once
// Frames of a collection written to files: one file per frame (or per sum of
// frames), named from a pattern whose ?????? takes the frame number, read
// and written on many threads, with the progress shown as verify shows it.

#include <ostream>
#include <string>

#include "tools/Geometry.h"
#include "tools/ImageWriters.h"
#include "tools/Info.h"
#include "tools/Plugin.h"

struct ExportOptions {
  int first = 1;  // the frames, from 1
  int last = 1;
  std::string output;  // a file name; with ?????? when it names several files
  int sum = 1;         // frames added up into each file
  PictureScale scale;  // for pictures
  unsigned threads = 1;
  const Geometry* geometry = nullptr;  // for the CBF header
  std::string master;                  // for the CBF header's source line
  const FrameDiagnosis* diagnosis = nullptr;  // says why a frame cannot be read
};

constexpr const char* FRAME_NUMBER_PLACE = "??????";
// An export stops once this many files could not be written.
constexpr size_t MAX_FAILURES = 1000;

// The file of the image that starts at `frame`: the output name with the
// frame number, six digits or more, in place of ??????.
std::string exportedFileName(const std::string& output, int frame);

struct ExportResult {
  size_t unreadable = 0;  // files not written because a frame cannot be read
  size_t unwritable = 0;  // files that cannot be written
};

// Writes the frames; a line for each file not written goes to the standard
// error stream (with the plugin's lines for the first frame that cannot be
// read), and a summary line to `out`.
ExportResult exportFrames(const PluginCollection& collection, const ExportOptions& options, std::ostream& out);
