#pragma once
// Drives the four entry points over one collection the way a host does: open
// the master file, read the header, read a few frames, close. The fuzz targets
// call the entry points linked into them; the tests that replay the fuzzers'
// findings call those of the loaded plugin.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace collection {

struct EntryPoints {
  void (*open)(const char* fileName, int info[], int* errorFlag);
  void (*getHeader)(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                    int* numberOfFrames, int info[], int* errorFlag);
  void (*getData)(int* frameNumber, int* unusedX, int* unusedY, int* dataArray, int info[], int* errorFlag);
  void (*close)();
};

// A header whose frames are larger than this is not read further: the host
// would allocate the frame, the fuzzer need not.
constexpr int64_t MAX_FRAME_PIXELS = int64_t{1} << 22;

// The error flags of every call made, in order. Frames asked for: 0, the
// first two, the last and the one after it.
inline std::vector<int> drive(const EntryPoints& plugin, const std::string& master) {
  std::vector<int> flags;
  int info[16] = {};
  int flag = 1;
  plugin.open(master.c_str(), info, &flag);
  flags.push_back(flag);
  if (flag == 0) {
    int width = 0, height = 0, bytesPerPixel = 0, frames = 0;
    float xPixelSize = 0, yPixelSize = 0;
    flag = 1;
    plugin.getHeader(&width, &height, &bytesPerPixel, &xPixelSize, &yPixelSize, &frames, info, &flag);
    flags.push_back(flag);
    const int64_t pixels = int64_t{width} * height;
    if (flag == 0 && width > 0 && height > 0 && pixels <= MAX_FRAME_PIXELS) {
      std::vector<int> frame(static_cast<size_t>(pixels));
      std::vector<int> numbers{0, 1, 2};
      if (frames > 2) numbers.push_back(frames);
      if (frames >= 2 && frames < INT32_MAX) numbers.push_back(frames + 1);
      for (int number : numbers) {
        flag = 1;
        plugin.getData(&number, nullptr, nullptr, frame.data(), info, &flag);
        flags.push_back(flag);
      }
    }
  }
  plugin.close();
  return flags;
}

// The codes the host may receive.
inline bool validFlag(int flag) { return flag == 0 || flag == -2 || flag == -3 || flag == -4; }

inline void writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace collection
