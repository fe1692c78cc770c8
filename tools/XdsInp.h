#pragma once
// An XDS.INP for a collection, from the header the plugin gives and the
// geometry the master records: each value with the dataset it came from in a
// `!` comment, and each value the master lacks commented out with what to put
// there.

#include <string>

#include "tools/Geometry.h"
#include "tools/Plugin.h"

struct XdsInpSource {
  std::string master;    // the master file, as XDS is to find it (absolute)
  Header header;         // as plugin_get_header gives it
  Geometry geometry;
  std::string plugin;    // the library XDS is to load (absolute)
  std::string detector;  // the detector's name for DETECTOR=; empty when not given
};

// The frames XDS reads the collection by: the master's name with ??????
// in place of its last "master"; empty when the name holds none.
std::string nameTemplate(const std::string& master);

std::string xdsInp(const XdsInpSource& source);
