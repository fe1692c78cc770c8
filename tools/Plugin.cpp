/*
 * Loads the plugin library, looks up its four entry points and drives them in the order open,
 * header, data, close. Plugin owns the library handle, and PluginCollection calls through a
 * reference to it, so the Plugin must outlive its collections. Opening runs with both standard
 * streams captured; a failure is thrown as a PluginReport, and otherwise the error lines are kept
 * as messages.
 */
#include "tools/Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "tools/OutputCapture.h"
#include "tools/ToolError.h"

namespace {

std::string executableDir() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string executable(path, static_cast<size_t>(length));
  size_t slash = executable.rfind('/');
  return slash == std::string::npos ? "." : executable.substr(0, slash);
}

// The absolute form of a path that exists; others unchanged, so that loading
// them fails with the name as given. A name without a slash stays a file name
// (dlopen would look for it on the library search path instead).
std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

std::string Plugin::besideExecutable() {
  const std::string dir = executableDir();
  const std::string candidates[] = {dir + "/../lib/libtarvic.so", dir + "/../libtarvic.so"};
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) return candidate;  // the constructor makes it absolute
  }
  throw ToolError(EXIT_ENVIRONMENT, "cannot find the plugin: neither " + candidates[0] + " nor " + candidates[1] +
                                        " exists; name the library with --plugin PATH");
}

Plugin::Plugin(const std::string& path) : path_(absolute(path)) {
  // A name still without a slash is one realpath could not resolve; "./" makes dlopen take it as a
  // file instead of searching the library path.
  if (path_.find('/') == std::string::npos) path_ = "./" + path_;
  // RTLD_NOW makes unresolved functions fail here and not at a later call.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw ToolError(EXIT_ENVIRONMENT, std::string("cannot load the plugin: ") + dlerror());
  try {
    open_ = reinterpret_cast<OpenFunction>(symbol("plugin_open"));
    getHeader_ = reinterpret_cast<HeaderFunction>(symbol("plugin_get_header"));
    getData_ = reinterpret_cast<DataFunction>(symbol("plugin_get_data"));
    close_ = reinterpret_cast<CloseFunction>(symbol("plugin_close"));
  } catch (...) {
    // The destructor does not run when the constructor throws, so the handle is released here.
    dlclose(handle_);
    throw;
  }
}

Plugin::~Plugin() { dlclose(handle_); }

void* Plugin::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    throw ToolError(EXIT_ENVIRONMENT, path_ + " is not an image-reading plugin: it has no " + name);
  }
  return address;
}

PluginCollection::PluginCollection(const Plugin& plugin, const std::string& master) : plugin_(plugin) {
  int info[1024] = {};
  PluginReport report;
  {
    // Spans both calls, so the lines of open and header are collected together; the inner capture
    // covers plugin_open alone.
    OutputCapture errors(STDERR_FILENO);
    {
      OutputCapture output(STDOUT_FILENO);
      report.entryPoint = "plugin_open";
      plugin_.open_(master.c_str(), info, &report.errorFlag);
      std::vector<std::string> banner = output.finish();
      if (!banner.empty()) banner_ = banner.front();
    }
    if (report.errorFlag == 0) {
      report.entryPoint = "plugin_get_header";
      Header& h = header_;
      plugin_.getHeader_(&h.width, &h.height, &h.bytesPerPixel, &h.xPixelSize, &h.yPixelSize, &h.numberOfFrames,
                         info, &report.errorFlag);
      // The file was opened but the destructor will not run after the throw below, so it is closed
      // here. After a failed plugin_open there is no such call.
      if (report.errorFlag != 0) plugin_.close_();
    }
    report.lines = errors.finish();
  }
  if (report.errorFlag != 0) throw report;
  messages_ = std::move(report.lines);
}

PluginCollection::~PluginCollection() { plugin_.close_(); }

size_t PluginCollection::pixelsPerFrame() const {
  // Widened before multiplying, as the product of two ints can exceed the int range: 50000 x 50000
  // is 2500000000.
  return static_cast<size_t>(header_.width) * static_cast<size_t>(header_.height);
}

int PluginCollection::readFrame(int frame, int32_t* pixels) const {
  // Local to the call, so that threads reading at once do not share it.
  int info[1024];
  int errorFlag = 0;
  plugin_.getData_(&frame, nullptr, nullptr, pixels, info, &errorFlag);
  return errorFlag;
}

PluginReport PluginCollection::readFrameCollectingMessages(int frame, int32_t* pixels) const {
  // Redirects the descriptor for the whole process, so lines from other threads would be mixed in.
  OutputCapture errors(STDERR_FILENO);
  PluginReport report;
  report.entryPoint = "plugin_get_data";
  report.errorFlag = readFrame(frame, pixels);
  report.lines = errors.finish();
  return report;
}
