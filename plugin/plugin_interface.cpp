#include "plugin/plugin_interface.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/Collection.h"
#include "data/FileStatus.h"
#include "plugin/frame_conversion.h"
#include "plugin/host_lines.h"
#include "util/H5Error.h"

namespace {

// The collection the host has open, from a successful plugin_open to
// plugin_close; its header is read by plugin_get_header, its frames by
// plugin_get_data on any number of threads.
std::unique_ptr<Collection> GLOBAL_COLLECTION;

void fillInfoArray(int info[]) {
  info[0] = 1;
  info[1] = 0;
  info[2] = 5;
  info[3] = 3;
  info[4] = -1;
}

// One line on standard error from message pieces, written with one write()
// so that the lines of threads reading frames at the same time never run
// into each other. It never throws: it runs in the entry points' handlers,
// where even running out of memory must not let an exception reach the host.
template <typename... Pieces>
void writeErrorLine(const Pieces&... pieces) noexcept {
  try {
    std::ostringstream stream;
    (stream << ... << pieces) << '\n';
    const std::string line = stream.str();
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;  // nowhere else to say it
  } catch (...) {
  }
}

void writeErrorLines(const std::vector<std::string>& lines) noexcept {
  for (const std::string& line : lines) writeErrorLine(line);
}

// The host's line for `error` (plugin/host_lines.h), never throwing, as writeErrorLine.
void writeHostLine(const CollectionError& error) noexcept {
  try {
    writeErrorLine(hostLine(error));
  } catch (...) {
  }
}

// The host's lines for what a read error said on the way: the file that
// could not be opened, with the system's error number or why, and the path
// that could not be resolved.
std::vector<std::string> linesOf(const ReadError& error) {
  std::vector<std::string> lines;
  if (const auto* file = dynamic_cast<const FileNotOpened*>(&error)) {
    lines.push_back(file->errorNumber != 0
                        ? "TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: " + std::to_string(file->errorNumber)
                        : std::string("TARVIC ERROR: ") + file->what());
  }
  if (error.inPathResolution) lines.push_back(std::string("exception during path resolve: ") + error.what());
  return lines;
}

// The lines a failure said on the way, before its own: those of a read
// error, or of the cause of a collection's failure.
std::vector<std::string> linesBefore(const std::exception& error) {
  if (const auto* read = dynamic_cast<const ReadError*>(&error)) return linesOf(*read);
  const auto* failed = dynamic_cast<const CollectionError*>(&error);
  if (failed == nullptr || !failed->cause) return {};
  try {
    std::rethrow_exception(failed->cause);
  } catch (const std::exception& cause) {
    return linesBefore(cause);
  } catch (...) {
    return {};
  }
}

// The lines of the header's notes, in order.
std::vector<std::string> linesOf(const std::vector<HeaderNote>& notes) {
  std::vector<std::string> lines;
  for (const HeaderNote& note : notes) {
    if (note.kind != HeaderNote::DONE_WITHOUT) {
      lines.push_back(hostLine(note));
      continue;
    }
    try {
      std::rethrow_exception(note.doneWithout);
    } catch (const std::exception& error) {
      const std::vector<std::string> said = linesBefore(error);
      lines.insert(lines.end(), said.begin(), said.end());
    } catch (...) {
    }
  }
  return lines;
}

// Writers of the lines above for the entry points' catch handlers: forming
// the lines allocates, and nothing may leave an entry point.
void writeLinesBefore(const std::exception& error) noexcept {
  try {
    writeErrorLines(linesBefore(error));
  } catch (...) {
  }
}

void writeNoteLines(const Collection& collection) noexcept {
  try {
    writeErrorLines(linesOf(collection.notes()));
  } catch (...) {
  }
}

// A failure of the collection, as the host is told of it: with `code`.
H5Error hostError(const CollectionError& error, int code) {
  H5Error host(code, hostLine(error));
  host.linesBefore = linesBefore(error);
  return host;
}

// Reads with `read` (a header, a frame) again while it fails with a torn
// read and the file it was torn in is still being written: up to
// TORN_READ_ATTEMPTS times, TORN_READ_PAUSE apart (about a second in all, as
// the HDF5 library's SWMR readers try a structure 100 times), which lets a
// writer descheduled in the middle of a rewrite finish it. A file whose size
// and time of last change stay as they were at the first failure, and whose
// last change lies WRITER_GONE or more in the past (or which has not changed
// for WRITER_GONE of retries), has no writer at work: a writer that died
// leaves its SWMR flag and its damage, so the last error propagates then.
// A torn structure is never used.
constexpr int TORN_READ_ATTEMPTS = 100;
constexpr std::chrono::milliseconds TORN_READ_PAUSE{10};
constexpr std::chrono::milliseconds WRITER_GONE{100};

// Whether a file found as `now`, unchanged since `since`, has no writer at work.
bool writerGone(const FileStatus& now, std::chrono::steady_clock::time_point since) {
  const std::chrono::system_clock::time_point lastChange(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now.modified)));
  return std::chrono::system_clock::now() - lastChange >= WRITER_GONE ||
         std::chrono::steady_clock::now() - since >= WRITER_GONE;
}

template <typename Read>
auto retryTornReads(const Read& read) {
  std::string torn;  // the file the last read was torn in, as it was found then, and since when
  FileStatus before;
  std::chrono::steady_clock::time_point since;
  for (int attempt = 1;; ++attempt) {
    try {
      return read();
    } catch (const CollectionError& error) {
      if (error.tornIn.empty() || attempt == TORN_READ_ATTEMPTS) throw;
      FileStatus now;
      if (!fileStatus(error.tornIn, now)) throw;
      if (error.tornIn != torn || !now.sameAs(before)) {
        torn = error.tornIn;
        before = now;
        since = std::chrono::steady_clock::now();
      }
      if (writerGone(now, since)) throw;
    }
    std::this_thread::sleep_for(TORN_READ_PAUSE);
  }
}

// Frame `n` into the host's array, decoded straight into it block by block.
void readDataset(int n, int* dataArray) {
  const Collection& collection = *GLOBAL_COLLECTION;
  const int8_t* mask = collection.mask(n);
  auto readAs = [&](auto stored) {
    frame_conversion::FrameSink<decltype(stored)> sink(dataArray, mask);
    collection.readFrame(n, &sink);
  };
  try {
    retryTornReads([&] {
      if (!frame_conversion::withStoredType(collection.frameType(), readAs)) {
        collection.readFrame(n, nullptr);  // a frame that is not there says so first
        throw H5Error(-3, "TARVIC ERROR: DATATYPE NOT SUPPORTED");
      }
    });
  } catch (const CollectionError& error) {
    throw hostError(error, -2);
  }
}

// The channel of frames of channels that TARVIC_CHANNEL names, counted from
// 1 (as /entry/data/channel lists them), returned from 0; the first without
// it. False for a value that is not a number from 1 on.
bool chosenChannel(size_t& channel) {
  channel = 0;
  const char* value = std::getenv("TARVIC_CHANNEL");
  if (value == nullptr || *value == '\0') return true;
  uint64_t number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > UINT32_MAX) return false;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (number == 0 || number > UINT32_MAX) return false;
  channel = static_cast<size_t>(number - 1);
  return true;
}

}  // namespace

extern "C" {

void plugin_open(const char* fileName, int info[], int* errorFlag) {
  fillInfoArray(info);
  *errorFlag = 0;
  std::cout << "This is tarvic " TARVIC_VERSION << std::endl;
  if (GLOBAL_COLLECTION) {
    writeErrorLine("TARVIC ERROR: CAN ONLY OPEN ONE FILE AT A TIME ");
    *errorFlag = -4;
    return;
  }
  const char* path = fileName != nullptr ? fileName : "";  // a null name opens nothing, like an empty one
  size_t channel = 0;
  if (!chosenChannel(channel)) {
    writeErrorLine("TARVIC ERROR: TARVIC_CHANNEL=", std::getenv("TARVIC_CHANNEL"),
                   " IS NOT A CHANNEL NUMBER (1 FOR THE FIRST)");
    *errorFlag = -4;
    return;
  }
  try {
    GLOBAL_COLLECTION = std::make_unique<Collection>(path, channel);
  } catch (const std::exception& error) {
    writeLinesBefore(error);
    if (saysNotThere(error)) {
      writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path);
    } else {
      writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": ", error.what());
    }
    *errorFlag = -4;
  } catch (...) {
    writeErrorLine("TARVIC ERROR: CANNOT OPEN ", path, ": unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_header(int* width, int* height, int* bytesPerPixel, float* xPixelSize, float* yPixelSize,
                       int* numberOfFrames, int info[], int* errorFlag) {
  fillInfoArray(info);
  if (!GLOBAL_COLLECTION) {
    writeErrorLine("TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    *errorFlag = -2;
    return;
  }
  Collection& collection = *GLOBAL_COLLECTION;
  try {
    const Collection::Header header = retryTornReads([&] { return collection.readHeader(); });
    writeNoteLines(collection);
    *width = header.width;
    *height = header.height;
    *bytesPerPixel = header.bytesPerPixel;
    *xPixelSize = header.xPixelSize;
    *yPixelSize = header.yPixelSize;
    *numberOfFrames = header.numberOfFrames;
    *errorFlag = 0;
  } catch (const CollectionError& error) {
    writeNoteLines(collection);
    writeLinesBefore(error);
    writeHostLine(error);
    *errorFlag = -4;
  } catch (const std::exception& error) {
    writeNoteLines(collection);
    writeLinesBefore(error);
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: ", error.what());
    *errorFlag = -4;
  } catch (...) {
    writeNoteLines(collection);
    writeErrorLine("TARVIC ERROR: CANNOT READ HEADER: unknown failure");
    *errorFlag = -4;
  }
}

void plugin_get_data(int* frameNumber, int* /*unusedX*/, int* /*unusedY*/, int* dataArray, int info[], int* errorFlag) {
  fillInfoArray(info);
  try {
    if (!GLOBAL_COLLECTION) throw H5Error(-2, "TARVIC ERROR: NO FILE HAS BEEN OPENED YET");
    if (!GLOBAL_COLLECTION->hasHeader()) throw H5Error(-2, "TARVIC ERROR: NO HEADER HAS BEEN READ YET");
    readDataset(*frameNumber, dataArray);
    *errorFlag = 0;
  } catch (const H5Error& error) {
    writeErrorLines(error.linesBefore);
    writeErrorLine(error.what());
    *errorFlag = error.code;
  } catch (const std::exception& error) {
    writeLinesBefore(error);
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": ", error.what());
    *errorFlag = -2;
  } catch (...) {
    writeErrorLine("TARVIC ERROR: CANNOT READ FRAME ", *frameNumber, ": unknown failure");
    *errorFlag = -2;
  }
}

void plugin_close() { GLOBAL_COLLECTION.reset(); }

}  // extern "C"
