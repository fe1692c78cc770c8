// A small host: loads the plugin with dlopen as XDS does, reads the header and
// every frame of a collection the fixture writer made, and checks every pixel
// against what the writer wrote (frames.bin, mask.bin). Exits non-zero on any
// mismatch or failure.
//
//   sample_host PLUGIN.so COLLECTION_FOLDER

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_frames.h"
#include "support/fixtures.h"
#include "support/plugin_library.h"

namespace {

// Each manifest line is split at its first blank only, so a value may itself contain blanks:
// "nframes 12" gives the key "nframes" and the value "12". A line without a blank becomes a key
// with an empty value.
fixture::Files readCollection(const std::string& dir) {
  fixture::Files files;
  files.dir = dir;
  std::ifstream manifest(dir + "/manifest.txt");
  if (!manifest) throw std::runtime_error("no manifest.txt in " + dir);
  std::string line;
  while (std::getline(manifest, line)) {
    size_t blank = line.find(' ');
    files.manifest.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  files.master = dir + "/" + files.value("master");
  return files;
}

// Gives the exit status: 1 as soon as opening, the header or the manifest check fails, otherwise 0
// or 1 after all frames were tried. Exceptions from the helpers are left to main().
int run(const std::string& pluginPath, const std::string& dir) {
  const fixture::Files files = readCollection(dir);
  PluginLibrary plugin(pluginPath);
  int info[1024] = {};
  int error = 0;
  plugin.open(files.master.c_str(), info, &error);
  if (error != 0) {
    std::printf("plugin_open failed with %d\n", error);
    return 1;
  }
  int width = 0, height = 0, bytesPerPixel = 0, frames = 0;
  float xPixelSize = 0, yPixelSize = 0;
  plugin.getHeader(&width, &height, &bytesPerPixel, &xPixelSize, &yPixelSize, &frames, info, &error);
  if (error != 0) {
    std::printf("plugin_get_header failed with %d\n", error);
    return 1;
  }
  std::printf("%s: %d x %d pixels, %d bytes per pixel, pixel size %g x %g, %d frames\n", files.master.c_str(), width,
              height, bytesPerPixel, static_cast<double>(xPixelSize), static_cast<double>(yPixelSize), frames);

  const std::vector<int> mask = expected::hostMask(files);
  const std::vector<char> stored = files.bytes("frames.bin");
  // This has to hold before any frame is read: the frame buffers below are sized from the mask,
  // while getData is told no size.
  if (mask.size() != static_cast<size_t>(width) * static_cast<size_t>(height) ||
      frames != std::stoi(files.value("nframes"))) {
    std::printf("MISMATCH: the header does not match the manifest\n");
    return 1;
  }
  bool allExact = true;
  for (int n = 1; n <= frames; ++n) {
    // A fresh, zeroed buffer for each frame, so pixels left from the previous one cannot pass for
    // this one's.
    std::vector<int> frame(mask.size());
    plugin.getData(&n, nullptr, nullptr, frame.data(), info, &error);
    if (error != 0) {
      std::printf("frame %d: plugin_get_data failed with %d\n", n, error);
      allExact = false;
      // A failed frame does not end the run; the later ones are still read and reported.
      continue;
    }
    const std::vector<int> want = expected::hostFrame(files, stored, mask, n);
    size_t masked = 0, invalid = 0, wrong = 0, first = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
      masked += mask[i] != 0 ? 1 : 0;
      // A masked pixel whose wanted value is -1 counts as masked only, so the two counts never
      // overlap.
      invalid += mask[i] == 0 && want[i] == -1 ? 1 : 0;
      // The old value of wrong is tested, so first keeps the earliest mismatch: with differences
      // at 7 and 12, first stays 7 and wrong ends at 2.
      if (frame[i] != want[i] && wrong++ == 0) first = i;
    }
    if (wrong == 0) {
      std::printf("frame %d: %zu pixels exact (%zu masked, %zu without a valid count)\n", n, frame.size(), masked,
                  invalid);
    } else {
      // Pixels are stored row by row: at width 4, index 7 is row 1, column 3, both counted from 0.
      std::printf("frame %d: %zu pixels differ; first at row %zu column %zu: %d, written %d\n", n, wrong,
                  first / static_cast<size_t>(width), first % static_cast<size_t>(width), frame[first], want[first]);
      allExact = false;
    }
  }
  plugin.close();
  std::printf(allExact ? "all %d frames exact\n" : "MISMATCH (%d frames in the header)\n", frames);
  return allExact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PLUGIN.so COLLECTION_FOLDER\n", argv[0]);
    return 2;
  }
  // A missing manifest or a number that cannot be parsed ends here as status 1; status 2 is kept
  // for wrong usage.
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::printf("sample_host: %s\n", error.what());
    return 1;
  }
}
