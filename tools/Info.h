#pragma once
// What `tarvic info` shows about a collection.

#include <ostream>
#include <string>

#include "tools/Plugin.h"

// Writes the header the plugin gave the host, where the frames are stored and
// the pixel mask's statistics.
void describeCollection(const Collection& collection, const std::string& master, const std::string& pluginPath,
                        std::ostream& out);
