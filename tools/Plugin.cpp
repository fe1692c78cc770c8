/*
 * Finds and loads the plugin library, and drives a collection through its entry points.
 * besideExecutable() yields a checked path, the Plugin constructor turns a path into a handle and
 * four function pointers, and PluginCollection calls through these. The order is open, header, any
 * number of frame reads, close. Output of the opening calls is captured and kept as banner and
 * messages, or thrown as a PluginReport on failure.
 */
#include "tools/Plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "tools/OutputCapture.h"
#include "tools/ToolError.h"

namespace {

// Why `path` (a folder, or the file it names once links are followed) could
// be changed by another user than root and the one running the command, or
// "" when it cannot.
std::string changeableByOthers(const std::string& path) {
  struct stat status {};
  // stat follows links, so owner and mode are those of the target. A path that cannot be examined
  // counts as changeable, with the system's error as the reason.
  if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return "it belongs to another user (uid " + std::to_string(status.st_uid) + ")";
  }
  // Mode 0755 passes, while 0775 is refused for its group write bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others than its owner can write to it";
  return "";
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
  const char* const nameIt = "; name the library with --plugin PATH";
  char executable[PATH_MAX];
  // readlink adds no terminating null, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) {
    throw ToolError(EXIT_ENVIRONMENT, std::string("cannot find the command's own file (/proc/self/exe): ") +
                                          std::strerror(errno) + nameIt);
  }
  // The first parent_path() drops the file name, the second the bin folder: /opt/x/bin/tarvic
  // gives /opt/x.
  const std::filesystem::path prefix = std::filesystem::path(std::string(executable, static_cast<size_t>(length)))
                                           .parent_path()
                                           .parent_path();
  const std::string folder = (prefix / "lib").string();
  const std::string library = folder + "/libtarvic.so";
  if (access(library.c_str(), F_OK) != 0) {
    throw ToolError(EXIT_ENVIRONMENT, "cannot find the plugin: " + library + " (PREFIX/lib beside the command's " +
                                          "PREFIX/bin) does not exist" + nameIt);
  }
  const std::string resolved = absolute(library);
  const std::string resolvedFolder = std::filesystem::path(resolved).parent_path().string();
  // Both folders matter when the library is a link: write access to the first allows replacing the
  // link, to the second the file it leads to.
  for (const std::string& path : {folder, resolvedFolder, resolved}) {
    const std::string reason = changeableByOthers(path);
    if (!reason.empty()) {
      throw ToolError(EXIT_ENVIRONMENT, "refusing to load the plugin " + library + ": " +
                                            (path == resolved ? "the file " : "its folder ") + path + ": " + reason +
                                            nameIt);
    }
  }
  return library;  // the constructor makes it absolute
}

Plugin::Plugin(const std::string& path) : path_(absolute(path)) {
  if (path_.find('/') == std::string::npos) path_ = "./" + path_;
  // RTLD_NOW resolves every undefined function here, so a missing one fails the load instead of a
  // later call. RTLD_LOCAL keeps the plugin's symbols from resolving references in libraries
  // loaded afterwards.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw ToolError(EXIT_ENVIRONMENT, std::string("cannot load the plugin: ") + dlerror());
  try {
    open_ = reinterpret_cast<OpenFunction>(symbol("plugin_open"));
    getHeader_ = reinterpret_cast<HeaderFunction>(symbol("plugin_get_header"));
    getData_ = reinterpret_cast<DataFunction>(symbol("plugin_get_data"));
    close_ = reinterpret_cast<CloseFunction>(symbol("plugin_close"));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle must be
    // released here.
    dlclose(handle_);
    throw;
  }
}

// After this the entry points may be unmapped. A PluginCollection holds only a reference to its
// Plugin and calls close_ when destroyed, so the Plugin must outlive it.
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
    // Standard error is captured across both calls, standard output only around plugin_open, whose
    // first line becomes the banner.
    OutputCapture errors(STDERR_FILENO);
    {
      OutputCapture output(STDOUT_FILENO);
      // Set before each call, so that a thrown report names the entry point that failed.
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
      // The file is open by now and a throwing constructor skips the destructor, so it is closed
      // here. Doing so before errors.finish() also collects what closing writes.
      if (report.errorFlag != 0) plugin_.close_();
    }
    report.lines = errors.finish();
  }
  if (report.errorFlag != 0) throw report;
  messages_ = std::move(report.lines);
}

PluginCollection::~PluginCollection() { plugin_.close_(); }

// The casts come before the product because it can exceed int: 50000 x 50000 is 2.5 billion
// pixels.
size_t PluginCollection::pixelsPerFrame() const {
  return static_cast<size_t>(header_.width) * static_cast<size_t>(header_.height);
}

// info and errorFlag are locals, so concurrent calls share neither; each thread must also bring
// its own pixels buffer.
int PluginCollection::readFrame(int frame, int32_t* pixels) const {
  int info[1024];
  int errorFlag = 0;
  plugin_.getData_(&frame, nullptr, nullptr, pixels, info, &errorFlag);
  return errorFlag;
}

// The capture redirects the descriptor for the whole process, so anything another thread writes to
// standard error meanwhile would end up in this report.
PluginReport PluginCollection::readFrameCollectingMessages(int frame, int32_t* pixels) const {
  OutputCapture errors(STDERR_FILENO);
  PluginReport report;
  report.entryPoint = "plugin_get_data";
  report.errorFlag = readFrame(frame, pixels);
  report.lines = errors.finish();
  return report;
}
