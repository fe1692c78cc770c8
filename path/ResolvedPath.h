#pragma once
// The result of resolving a path in one file.

#include <memory>
#include <string>

#include "hdf5/H5ObjectHeader.h"
#include "path/H5Path.h"

// The rest of a resolution that continues in another file.
struct ExternalLink {
  std::string fileName;  // as the link stores it
  H5Path path;           // the link's target path followed by the components after the link
};

struct ResolvedPath {
  H5ObjectHeader objectHeader;                // empty when one of the others is set
  std::unique_ptr<ExternalLink> externalLink;  // the path runs into an external link
  std::unique_ptr<H5Path> softLinkPath;        // still to resolve in this file (one step of a walk only)
};
