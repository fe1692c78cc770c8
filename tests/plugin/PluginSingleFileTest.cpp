// The plugin is one file: copied alone to any folder, it loads and reads
// collections with nothing but the C library family of the system.

#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/plugin_library.h"
#include "support/shared_object.h"

namespace {

// The libraries of glibc itself: the C library, its mathematics, its
// loader, and the two that hold the threads and dlopen functions before
// glibc 2.34 (on newer systems they are empty).
const std::set<std::string> C_LIBRARY{"libc.so.6",  "libm.so.6",           "libpthread.so.0",
                                      "libdl.so.2", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};

TEST(SingleFile, NeedsOnlyTheCLibraryAndNoSearchPath) {
  const SharedObject plugin(TARVIC_PLUGIN_PATH);
  std::set<std::string> allowed = C_LIBRARY;
#ifdef TARVIC_SANITIZED
  // and the sanitizers' runtimes, which bring the C++ runtime with them
  allowed.insert({"libasan.so.8", "libubsan.so.1", "libtsan.so.2", "libstdc++.so.6", "libgcc_s.so.1"});
#endif
  for (const std::string& library : plugin.needed) {
    EXPECT_EQ(allowed.count(library), 1u) << library << " is not part of the C library";
  }
  EXPECT_EQ(plugin.searchPaths, std::vector<std::string>{}) << "the plugin must not look for libraries anywhere";
}

#ifndef TARVIC_SANITIZED  // the sanitizers' runtimes need the build machine's glibc
// "GLIBC_2.3.4" -> {2, 3, 4}; empty for a version of anything else.
std::vector<int> glibcVersion(const std::string& name) {
  const std::string prefix = "GLIBC_";
  if (name.compare(0, prefix.size(), prefix) != 0) return {};
  std::vector<int> numbers;
  std::istringstream parts(name.substr(prefix.size()));
  for (std::string part; std::getline(parts, part, '.');) numbers.push_back(std::stoi(part));
  return numbers;
}

TEST(SingleFile, LoadsOnGlibc217AndLater) {
  // No symbol version above GLIBC_2.17, none of the C++ runtime (GLIBCXX,
  // CXXABI) or of libgcc (GCC): those are linked in.
  const std::vector<int> baseline{2, 17};
  const SharedObject plugin(TARVIC_PLUGIN_PATH);
  EXPECT_FALSE(plugin.versionsNeeded.empty());
  for (const auto& [library, versions] : plugin.versionsNeeded) {
    EXPECT_EQ(C_LIBRARY.count(library), 1u) << library;
    for (const std::string& version : versions) {
      const std::vector<int> numbers = glibcVersion(version);
      EXPECT_FALSE(numbers.empty()) << library << " " << version << " is not a version of glibc";
      EXPECT_LE(numbers, baseline) << library << " " << version;
    }
  }
  EXPECT_LT(glibcVersion("GLIBC_2.2.5"), baseline);
  EXPECT_GT(glibcVersion("GLIBC_2.17.1"), baseline);
}
#endif

// The names of the objects loaded in this process.
std::set<std::string> loaded() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        static_cast<std::set<std::string>*>(data)->insert(object->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// Loads the plugin at `path` as the host does and reads every frame of the
// collection; exits with 0 when all is as written, 1 (after saying why)
// otherwise. Runs in a process of its own.
[[noreturn]] void readAlone(const std::string& path, const fixture::Files& files) {
  const auto fail = [](const std::string& why) {
    std::cerr << why << std::endl;
    std::_Exit(1);
  };
  const std::set<std::string> before = loaded();
  PluginLibrary plugin(path, RTLD_NOW | RTLD_GLOBAL);
  for (const std::string& object : loaded()) {
    const std::string name = std::filesystem::path(object).filename();
    if (before.count(object) == 0 && object != path && C_LIBRARY.count(name) == 0) {
      fail("loading the plugin loaded " + object + " as well");
    }
  }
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
