#include "plugin/plugin_interface.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "data/H5File.h"
#include "plugin/plugin_slots.h"
#include "util/H5Error.h"

namespace {

using plugin_slots::NUMBER_OF_SLOTS;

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
// True from a successful plugin_get_header until the pool changes again: only
// then does every slot hold a complete geometry and a filled mask.
bool GLOBAL_POOL_READY = false;

void fillInfoArray(int info[]) {
  info[0] = 1;
  info[1] = 0;
  info[2] = 5;
  info[3] = 3;
  info[4] = -1;
}

// One line on standard error from message pieces, written in one piece so that
// the lines of threads reading frames at the same time do not run into each
// other. It never throws: it runs in the entry points' handlers, where even
// running out of memory must not let an exception reach the host.
template <typename... Pieces>
void writeErrorLine(const Pieces&... pieces) noexcept {
  try {
    std::ostringstream line;
    (line << ... << pieces) << '\n';
    std::cerr << line.str() << std::flush;
  } catch (...) {
  }
}

}  // namespace

extern "C" {

void plugin_open(const char* fileName, int info[], int* errorFlag) {
  fillInfoArray(info);
  *errorFlag = 0;
  std::cout << "This is tarvic " << "1.3.1" << std::endl;
  if (!GLOBAL_POOL.empty()) {
    writeErrorLine("TARVIC ERROR: CAN ONLY OPEN ONE FILE AT A TIME ");
    *errorFlag = -4;
    return;
  }
  const char* path = fileName != nullptr ? fileName : "";  // a null name opens nothing, like an empty one
  try {
    GLOBAL_POOL.reserve(NUMBER_OF_SLOTS);
    H5File file{std::string(path)};
    for (int i = 0; i < NUMBER_OF_SLOTS; ++i) {
      auto slot = std::make_unique<H5DataCache>();
      slot->fileName = path;
      slot->file = file;
      GLOBAL_POOL.push_back(std::move(slot));
    }
  } catch (const std::out_of_range&) {
    GLOBAL_POOL.clear();
    writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path);
    *errorFlag = -4;
  } catch (const std::exception& error) {
    GLOBAL_POOL.clear();
    writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": ", error.what());
    *errorFlag = -4;
  } catch (...) {
    GLOBAL_POOL.clear();
    writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_header(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                       int* numberOfFrames, int info[], int* errorFlag) {
  fillInfoArray(info);
  (void)width, (void)height, (void)bytesPerPixel, (void)xPixelSize, (void)yPixelSize, (void)numberOfFrames;
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    GLOBAL_POOL_READY = false;
    throw H5Error(-4, "TARVIC ERROR: CANNOT READ PIXEL MASK FROM ", GLOBAL_POOL[0]->fileName);
  } catch (const H5Error& error) {
    writeErrorLine(error.what());
    *errorFlag = error.code;
  } catch (const std::exception& error) {
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: ", error.what());
    *errorFlag = -4;
  } catch (...) {
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_data(int* frameNumber, int* /*unusedX*/, int* /*unusedY*/, int* dataArray, int info[],
                     int* errorFlag) {
  fillInfoArray(info);
  (void)dataArray;
  try {
    if (GLOBAL_POOL.empty()) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    if (!GLOBAL_POOL_READY) throw H5Error(-2, "TARVIC ERROR: NO HEADER HAS BEEN READ YET");
    const H5DataCache* slot = GLOBAL_POOL[plugin_slots::slotForFrame(*frameNumber)].get();
    (void)slot;
    throw H5Error(-2, "TARVIC ERROR: CANNOT OPEN FRAME ", *frameNumber);
  } catch (const H5Error& error) {
    writeErrorLine(error.what());
    *errorFlag = error.code;
  } catch (const std::exception& error) {
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": ", error.what());
    *errorFlag = -2;
  } catch (...) {
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": unknown failure");
    *errorFlag = -2;
  }
}

void plugin_close() {
  GLOBAL_POOL.clear();
  GLOBAL_POOL_READY = false;
}

}  // extern "C"
