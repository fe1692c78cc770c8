#pragma once
// The plugin library loaded the way the host loads it (dlopen), and a
// collection opened through its four entry points: what this command shows is
// exactly what the host gets.

#include <cstdint>
#include <string>
#include <vector>

#include "data/Collection.h"
#include "plugin/plugin_interface.h"

// The header plugin_get_header hands to the host.
using Header = Collection::Header;

class Plugin {
 public:
  // The library installed beside the command: PREFIX/lib/libtarvic.so for
  // the command PREFIX/bin/tarvic, found from /proc/self/exe. Throws
  // ToolError (EXIT_ENVIRONMENT) when it does not exist, or when its folder
  // or the file could be changed by another user than root and the one
  // running the command.
  static std::string besideExecutable();

  // Loads the library; throws ToolError (EXIT_ENVIRONMENT) when it cannot be
  // loaded or lacks an entry point.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }

 private:
  friend class PluginCollection;
  // The entry points as the library declares them.
  using OpenFunction = decltype(&plugin_open);
  using HeaderFunction = decltype(&plugin_get_header);
  using DataFunction = decltype(&plugin_get_data);
  using CloseFunction = decltype(&plugin_close);

  void* symbol(const char* name) const;

  std::string path_;
  void* handle_ = nullptr;
  OpenFunction open_ = nullptr;
  HeaderFunction getHeader_ = nullptr;
  DataFunction getData_ = nullptr;
  CloseFunction close_ = nullptr;
};

// What one entry point reported: the error flag it set and the lines it wrote
// to the standard error stream.
struct PluginReport {
  const char* entryPoint = "";
  int errorFlag = 0;
  std::vector<std::string> lines;
};

// A master file opened with plugin_open and read with plugin_get_header; it is
// closed with plugin_close when the object goes.
class PluginCollection {
 public:
  // Throws the PluginReport of plugin_open or plugin_get_header when either
  // fails.
  PluginCollection(const Plugin& plugin, const std::string& master);
  ~PluginCollection();
  PluginCollection(const PluginCollection&) = delete;
  PluginCollection& operator=(const PluginCollection&) = delete;

  const Header& header() const { return header_; }
  // The line plugin_open wrote to the standard output stream.
  const std::string& banner() const { return banner_; }
  // What the plugin wrote to the standard error stream while the file was
  // opened and the header read (warnings, and the lines of the datasets that
  // it looked for and did without).
  const std::vector<std::string>& messages() const { return messages_; }
  size_t pixelsPerFrame() const;

  // plugin_get_data for `frame` into `pixels` (room for pixelsPerFrame()
  // values); returns the error flag. Several threads may call it at once; the
  // plugin's lines go wherever the standard error stream leads.
  int readFrame(int frame, int32_t* pixels) const;
  // The same, on one thread only, collecting the plugin's lines.
  PluginReport readFrameCollectingMessages(int frame, int32_t* pixels) const;

 private:
  const Plugin& plugin_;
  Header header_;
  std::string banner_;
  std::vector<std::string> messages_;
};
