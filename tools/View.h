#pragma once
// tarvic view: an HTTP server on one collection, for a browser. It serves the
// page (tools/page/, built into the command) and a small API of the frames as
// the plugin delivers them to the host:
//   GET /api/header            the header, as JSON, with the geometry the
//                              resolution is worked out from when the master
//                              has it
//   GET /api/frame/N           frame N's pixels, little-endian int32, row by
//                              row; ?x=&y=&w=&h= a region, ?bin=K blocks of
//                              K x K summed, ?sum=S frames N to N+S-1 summed
//   GET /api/frame/N/stats     statistics of the same pixels, as JSON
// Every request carries the token printed with the URL, as the query
// parameter `token` or in the header X-Tarvic-Token, which the page sends.

#include <string>

#include "tools/Geometry.h"
#include "tools/Plugin.h"

struct ViewOptions {
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: a free port
  bool openBrowser = false;
};

// Serves `collection` until the process receives SIGINT or SIGTERM. Writes the
// page's URL, with its token, as the first line on the standard output (the
// descriptor itself, at once). Throws ToolError when the address cannot be
// bound.
void serveView(const PluginCollection& collection, const Geometry& geometry, const ViewOptions& options);
