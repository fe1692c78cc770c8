#pragma once
// An XDS.INP for a collection, from the header the plugin gives and the
// geometry the master records: each value with the dataset it came from in a
// `!` comment, and each value the master lacks commented out with what to put
// there, or the value XDS users take for it, marked assumed.
//
// Every line is tarvic's own and whole: a path XDS's keyword parser would
// read otherwise than as one value is refused, and no line is longer than
// XDS reads.

#include <string>
#include <vector>

#include "hdf5/H5DatatypeMsg.h"
#include "tools/Geometry.h"
#include "tools/Plugin.h"

// XDS reads this many characters of a line of XDS.INP, no more.
constexpr size_t XDS_LINE_LENGTH = 132;

struct XdsInpSource {
  std::string master;         // the master file, as XDS is to find it (absolute)
  std::string folder;         // the folder XDS is run in, where XDS.INP goes (absolute)
  Header header;              // as plugin_get_header gives it
  Geometry geometry;
  ElementType pixelType;      // of the frames as stored; typeClass -1 when not known
  std::string plugin;         // the library XDS is to load (absolute)
  std::string detector;       // DETECTOR= as given with --detector; empty when not given
  std::string siteDetector;   // DETECTOR= as the site sets it (TARVIC_XDS_DETECTOR); empty when not set
};

struct XdsInpText {
  std::string text;
  // What the command says on the standard error stream: the values it
  // guessed, and each keyword it left out although the master gives it.
  std::vector<std::string> notes;
  bool complete = true;  // false when a keyword the master gives a value for is left out
};

// The values XDS's DETECTOR= takes, as XDS.INP must spell them.
const std::vector<std::string>& xdsDetectors();

// The frames XDS reads the collection by: the master's name with ??????
// in place of its last "master"; empty when the name holds none.
std::string nameTemplate(const std::string& master);

// Why XDS cannot take `path` as one value ("a newline", "a '!'"); empty
// when it can.
std::string unreadablePathPart(const std::string& path);

// The XDS.INP. Throws ToolError (EXIT_COLLECTION_FAILED) for a collection
// XDS cannot be given one for: a path it cannot read, a line longer than it
// reads, a rotation of no increment.
XdsInpText xdsInp(const XdsInpSource& source);
