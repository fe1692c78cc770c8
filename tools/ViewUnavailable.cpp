// tarvic view in a command built without cpp-httplib's header: the command
// says so and exits.
#include "tools/View.h"

#include "tools/ToolError.h"

void serveView(const PluginCollection&, const Geometry&, const ViewOptions&) {
  throw ToolError(EXIT_ENVIRONMENT,
                  "this tarvic was built without cpp-httplib's header, so without 'view' "
                  "(scripts/install-deps.sh build fetches it; then build again)");
}
