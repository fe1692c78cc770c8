// tarvic view: the frames in a browser, served over HTTP on this machine.

#include "data/H5File.h"
#include "tools/Geometry.h"
#include "tools/View.h"
#include "tools/commands/Command.h"

namespace {

// Opens the collection through the plugin, reads the geometry from the master and hands both to
// the server, returning once serving has ended. The command line fills a ViewOptions whose own
// defaults stand for the options not given. The plugin, the collection and the options are locals
// of run, so they last as long as the serving.
const char* const HELP = R"(Usage: tarvic view MASTER [--port N] [--bind ADDR] [--open] [--channel N] [--plugin PATH]

Serves a page that shows the frames of the collection, read through the plugin
exactly as XDS reads them, and the small API it reads them with. Prints the
page's address, http://127.0.0.1:PORT/?token=TOKEN, as the first line on the
standard output; open it in a browser (--open starts the user's browser on
it: $BROWSER, else xdg-open). From another machine, forward the port through
ssh (ssh -L PORT:127.0.0.1:PORT NODE) and open the same address there.

The token is random and new each time: every request must carry it, so other
users of the machine cannot read the frames. Only the collection given is
served. Stops on Ctrl-C (SIGINT) or SIGTERM.

Options:
  --port N     the port to listen on (default 0: a free one)
  --bind ADDR  the address to listen on (default 127.0.0.1, this machine
               only; 0.0.0.0 lets every machine that can reach this one in)
  --open       start the user's browser on the page

Exit status 0 after Ctrl-C, 1 when the plugin cannot read the collection, 3
when the address cannot be bound.
)";

int run(const CommandLine& line) {
  const std::string& master = line.operands[0];
  ViewOptions options;
  // The option's row limits the number to 0 to 65535, so the cast to int loses nothing.
  options.port = static_cast<int>(line.number("--port", options.port));
  options.bind = line.text("--bind", options.bind);
  options.openBrowser = line.has("--open");
  chooseChannel(line);
  const Plugin plugin(pluginPath(line));
  // Declared after plugin and so destroyed before it, as locals go in reverse order; keep it so,
  // since the collection is built on the plugin.
  const std::unique_ptr<PluginCollection> collection = openCollection(plugin, master);
  checkHeader(collection->header(), master);
  // A geometry that cannot be read ends the command before anything is served, unlike in the text
  // report of tarvic info, where it costs one line.
  serveView(*collection, readGeometry(H5File(master)), options);
  return EXIT_OK;
}

}  // namespace

extern const Command VIEW_COMMAND;
const Command VIEW_COMMAND{
    "view", 1, "view MASTER",
    "look at the frames in a browser (an HTTP server\n"
    "on this machine, for a browser here or through an\n"
    "ssh tunnel)",
    HELP,
    {{"--port", OptionKind::Count, nullptr, 0, 65535}, {"--bind", OptionKind::Text}, {"--open"}, CHANNEL_OPTION},
    run};
