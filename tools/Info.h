#pragma once
// What `tarvic info` shows about a collection: the header the plugin gave the
// host, where the frames are stored, and what the pixel mask marks.

#include <cstddef>
#include <memory>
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

// Why a frame fails, in words: the file it lies in and what keeps it from
// being read ("no such file", "cut short at N of M bytes", "frame not
// written yet", the reader's own text). Empty where the files show nothing
// wrong.
struct FailureCause {
  std::string file;
  std::string reason;
};

// Looks at the files a collection's frames come from, found as
// describeStorage() finds them, once; one thread at a time.
class FrameDiagnosis {
 public:
  FrameDiagnosis(const std::string& master, const Header& header);
  ~FrameDiagnosis();
  FailureCause causeOf(int frame) const;
  // The first frame from which on every frame lies in data files not looked
  // for one by one (after a long run of them without a link in the master);
  // 0 when there is none. Their cause, said once for all of them.
  int unlinkedFrom() const;
  FailureCause unlinkedCause() const;

 private:
  struct Files;
  const std::string& trouble(const std::string& path) const;
  std::unique_ptr<Files> files_;
};
