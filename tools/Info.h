#pragma once
// What `tarvic info` shows about a collection: the header the plugin gave the
// host, where the frames are stored, and what the pixel mask marks.

#include <cstddef>
#include <ostream>
#include <string>

#include "tools/Geometry.h"
#include "tools/Plugin.h"

// The plugin's header, or `header` null when plugin_get_header failed with
// `errorFlag`.
void describeHeader(const Header* header, int errorFlag, std::ostream& out);

// Where the frames of the collection are stored, and the mask's statistics,
// found through the reader's Dataset on the master file (the host is told none
// of it). With a header, the data files are those its frame count calls for;
// without one, those the master file links to. Returns the number of files
// of frames that cannot be read: missing, unreadable, or stored with a filter
// the plugin cannot decode.
size_t describeStorage(const std::string& master, const Header* header, std::ostream& out);

// The geometry the master records, each value with its unit and source.
void describeGeometry(const Geometry& geometry, std::ostream& out);

// info --json: one object with the header (null when plugin_get_header
// failed with `errorFlag`), the files of frames, the mask counts and the
// geometry; `unreadable` counts as describeStorage()'s result does.
struct InfoJson {
  std::string text;
  size_t unreadable = 0;
};
InfoJson infoJson(const std::string& master, const std::string& plugin, const Header* header, int errorFlag);

// How far the writer of a collection has come.
struct WritingState {
  size_t framesWritten = 0;  // the frames the collection's files hold so far
  bool finished = false;     // no file is still being written, and they hold every frame announced
};

// The state of the collection's files, found as describeStorage() finds them.
WritingState writingState(const std::string& master, const Header& header);
