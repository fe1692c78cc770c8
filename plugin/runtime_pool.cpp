// The C++ runtime is linked into the plugin (see CMakeLists.txt), and with it
// the emergency pool for exceptions thrown when memory runs out, which the
// runtime allocates (71 KiB) when the plugin is loaded and never frees. A host
// that unloads the plugin would lose it each time: it is given back when the
// plugin is unloaded, when none of the plugin's code runs any more.

namespace __gnu_cxx {
void __freeres();  // the runtime's own release of that pool
}

namespace {

__attribute__((destructor)) void freeRuntimePool() { __gnu_cxx::__freeres(); }

}  // namespace
