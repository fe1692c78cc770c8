// The plugin is one file: copied alone to any folder, it loads and reads
// collections with nothing but the C library family of the system.

#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/plugin_library.h"
#include "support/shared_object.h"

namespace {

TEST(SingleFile, NeedsOnlyTheCLibraryAndNoSearchPath) {
  const SharedObject plugin(TARVIC_PLUGIN_PATH);
  // The loader is the x86-64 or the aarch64 one.
  std::set<std::string> cLibrary{"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
                                 "libstdc++.so.6", "libgcc_s.so.1"};
#ifdef TARVIC_SANITIZED
  cLibrary.insert({"libasan.so.8", "libubsan.so.1", "libtsan.so.2"});  // and the sanitizers' runtimes
#endif
  for (const std::string& library : plugin.needed) {
    EXPECT_EQ(cLibrary.count(library), 1u) << library << " is not part of the C library";
  }
  EXPECT_LE(plugin.needed.size(), 5u);
  EXPECT_EQ(plugin.searchPaths, std::vector<std::string>{}) << "the plugin must not look for libraries anywhere";
}

int countLoaded() {
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* data) {
        ++*static_cast<int*>(data);
        return 0;
      },
      &count);
  return count;
}

// Loads the plugin at `path` as the host does and reads every frame of the
// collection; exits with 0 when all is as written, 1 (after saying why)
// otherwise. Runs in a process of its own.
[[noreturn]] void readAlone(const std::string& path, const fixture::Files& files) {
  const auto fail = [](const std::string& why) {
    std::cerr << why << std::endl;
    std::_Exit(1);
  };
  const int before = countLoaded();
  PluginLibrary plugin(path, RTLD_NOW | RTLD_GLOBAL);
  if (countLoaded() != before + 1) fail("loading the plugin loaded other libraries as well");
  int info[5];
  int error = 1;
  plugin.open(files.master.c_str(), info, &error);
  if (error != 0) fail("plugin_open failed");
  int width = 0, height = 0, bytesPerPixel = 0, frames = 0;
  float xPixelSize = 0, yPixelSize = 0;
  plugin.getHeader(&width, &height, &bytesPerPixel, &xPixelSize, &yPixelSize, &frames, info, &error);
  if (error != 0 || frames != std::stoi(files.value("nframes"))) fail("plugin_get_header failed");
  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  for (int n = 1; n <= frames; ++n) {
    std::vector<int> frame(mask.size());
    plugin.getData(&n, nullptr, nullptr, frame.data(), info, &error);
    if (error != 0 || frame != expected::hostFrame(files, stored, mask, n)) fail("frame " + std::to_string(n));
  }
  plugin.close();
  std::_Exit(0);
}

TEST(SingleFile, CopiedAloneIntoAnEmptyFolderLoadsGloballyAndReadsEveryFrame) {
  const std::string dir = fixture::scratchDir("alone");
  const std::string copy = dir + "/libtarvic.so";
  std::filesystem::copy_file(TARVIC_PLUGIN_PATH, copy);
  for (const char* pixel : {"u16", "u32"}) {
    const fixture::Files files =
        fixture::make(std::string("alone-") + pixel, {"--filter", "bitshuffle", "--pixel", pixel, "--width", "203",
                                                      "--height", "111", "--frames", "4", "--frames-per-file", "2"});
    EXPECT_EXIT(readAlone(copy, files), ::testing::ExitedWithCode(0), "") << pixel;
  }
}

}  // namespace
