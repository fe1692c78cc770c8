#pragma once
// The plugin loaded the way the host loads it: dlopen and the four entry
// points looked up by name, nothing else.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

class PluginLibrary {
 public:
  using OpenFunction = void (*)(const char* fileName, int info[], int* errorFlag);
  using HeaderFunction = void (*)(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                                  int* numberOfFrames, int info[], int* errorFlag);
  using DataFunction = void (*)(int* frameNumber, int* unusedX, int* unusedY, int* dataArray, int info[],
                                int* errorFlag);
  using CloseFunction = void (*)();

  // Throws std::runtime_error with dlerror()'s text when the library or one of
  // the entry points cannot be found.
  explicit PluginLibrary(const std::string& path, int flags = RTLD_NOW | RTLD_LOCAL)
      : handle_(dlopen(path.c_str(), flags)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    open = entry<OpenFunction>("plugin_open");
    getHeader = entry<HeaderFunction>("plugin_get_header");
    getData = entry<DataFunction>("plugin_get_data");
    close = entry<CloseFunction>("plugin_close");
  }
  ~PluginLibrary() { dlclose(handle_); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Whether the library exports a symbol of that name.
  bool exports(const char* name) const { return dlsym(handle_, name) != nullptr; }

  OpenFunction open = nullptr;
  HeaderFunction getHeader = nullptr;
  DataFunction getData = nullptr;
  CloseFunction close = nullptr;

 private:
  template <typename Function>
  Function entry(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("the plugin does not export ") + name);
    return reinterpret_cast<Function>(symbol);
  }

  void* handle_;
};
