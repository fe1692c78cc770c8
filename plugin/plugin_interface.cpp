#include "plugin/plugin_interface.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/H5File.h"
#include "util/H5Error.h"

namespace {

constexpr int NUMBER_OF_SLOTS = 16;

struct H5DataCache {
  std::string fileName;
  H5File file;
  int width = 0;
  int height = 0;
  int bytesPerPixel = 0;
  int nFramesPerDataset = 0;
  std::shared_ptr<int> pixelMask;
  float xPixelSize = 0;
  float yPixelSize = 0;
  bool allFramesInMaster = false;
};

std::vector<std::unique_ptr<H5DataCache>> GLOBAL_POOL;

void fillInfoArray(int info[]) {
  info[0] = 1;
  info[1] = 0;
  info[2] = 5;
  info[3] = 3;
  info[4] = -1;
}

}  // namespace

extern "C" {

void plugin_open(const char* fileName, int info[], int* errorFlag) {
  fillInfoArray(info);
  *errorFlag = 0;
  std::cout << "This is tarvic " << "1.3.1" << std::endl;
  if (!GLOBAL_POOL.empty()) {
    std::cerr << "TARVIC ERROR: CAN ONLY OPEN ONE FILE AT A TIME " << std::endl;
    *errorFlag = -4;
    return;
  }
  try {
    GLOBAL_POOL.reserve(NUMBER_OF_SLOTS);
    H5File file{std::string(fileName)};
    for (int i = 0; i < NUMBER_OF_SLOTS; ++i) {
      auto slot = std::make_unique<H5DataCache>();
      slot->fileName = fileName;
      slot->file = file;
      GLOBAL_POOL.push_back(std::move(slot));
    }
  } catch (const std::out_of_range&) {
    std::cerr << "TARVIC ERROR: CANNOT OPEN " << fileName << std::endl;
    GLOBAL_POOL.clear();
    *errorFlag = -4;
  }
}

void plugin_get_header(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                       int* numberOfFrames, int info[], int* errorFlag) {
  fillInfoArray(info);
  (void)width, (void)height, (void)bytesPerPixel, (void)xPixelSize, (void)yPixelSize, (void)numberOfFrames;
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    throw H5Error(-4, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM ", GLOBAL_POOL[0]->fileName);
  } catch (const H5Error& error) {
    std::cerr << error.what() << std::endl;
    *errorFlag = error.code;
  }
}

void plugin_get_data(int* frameNumber, int* /*unusedX*/, int* /*unusedY*/, int* dataArray, int info[],
                     int* errorFlag) {
  fillInfoArray(info);
  (void)frameNumber, (void)dataArray;
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    throw H5Error(-2, "TARVIC ERROR: CANNOT OPEN FRAME ", *frameNumber);
  } catch (const H5Error& error) {
    std::cerr << error.what() << std::endl;
    *errorFlag = error.code;
  }
}

void plugin_close() { GLOBAL_POOL.clear(); }

}  // extern "C"
