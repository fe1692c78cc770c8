// Frame throughput of the plugin, side by side with the HDF5 library and with
// the decode floor, on one collection written by bench/make_bench_data.py.
//
//   plugin  plugin_get_data through dlopen, as the host calls it
//   hdf5    H5Dread of the frame's hyperslab (the filter plugin decodes), then
//           the mask conversion: what a user would otherwise write
//   floor   the fused floor: the frame's stored chunk already in memory, each
//           block decoded with LZ4_decompress_safe (or ZSTD_decompressDCtx)
//           into a scratch block, untransposed with the installed bitshuffle
//           library into a second one and converted from there into the
//           output; an LZ4, zstd or deflate chunk (libdeflate) decoded whole
//           into a scratch frame and converted from there, behind a byte
//           shuffle its planes put together a block at a time; the
//           conversion a plain loop straight from the scratch bytes; written
//           here, apart from the plugin's code, and built with -O3 for
//           baseline x86-64, as the floor of bench/floor.sh is
//   own     the same floor with the plugin's own bitUntranspose in place of
//           the library's
//   forkxds the frames read by as many single-thread processes as cores at
//           once (how XDS's forkxds spreads jobs), their aggregate against
//           one process on all cores
// With --master NAME the plugin opens that master of the collection (e.g.
// master-vds.h5, its frames a virtual dataset over the same data files),
// while the HDF5 library and the floor read master.h5 as ever.
// The HDF5 reader converts with the plugin's own conversion
// (plugin/frame_conversion.h).
//
// Threads take frame numbers from one shared atomic counter, each with its own
// buffers, as the host does. Every figure is the median of several runs; the
// readers take turns within each run. With --quick only the plugin and the
// own floor are timed (by turns), after every frame has been checked.

#include <dlfcn.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zstd.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/heap_tracking.h"
#include "codec/BitUntranspose.h"
#include "plugin/frame_conversion.h"

// Exported by the installed bitshuffle library, which ships no header.
extern "C" int64_t bshuf_untrans_bit_elem(const void* in, void* out, size_t size, size_t elem_size);
extern "C" size_t bshuf_default_block_size(size_t elem_size);

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int coreCount() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0) return CPU_COUNT(&cores);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long currentRssKb() {
  std::ifstream file("/proc/self/statm");
  long size = 0, resident = 0;
  file >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long long heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

// ---------------------------------------------------------------------------
// The plugin's own frame conversion, for the two reference readers.

void convertFrame(const char* stored, int bytesPerPixel, const int8_t* mask, int* out, size_t count) {
  switch (bytesPerPixel) {
    case 1: return frame_conversion::convertRun<frame_conversion::Stored<uint8_t, false>>(stored, mask, count, out);
    case 2: return frame_conversion::convertRun<frame_conversion::Stored<uint16_t, false>>(stored, mask, count, out);
    case 4: return frame_conversion::convertRun<frame_conversion::Stored<uint32_t, false>>(stored, mask, count, out);
  }
  throw std::runtime_error("unsupported bytes per pixel");
}

// The pixel mask mapping: bit 0 gives -1, bits 1 to 4 give -2, others 0.
std::vector<int8_t> convertMask(const std::vector<uint32_t>& stored) {
  std::vector<int8_t> mask(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) mask[i] = (stored[i] & 1) ? -1 : (stored[i] & 0x1E) ? -2 : 0;
  return mask;
}

// ---------------------------------------------------------------------------
// The plugin, loaded as the host loads it.

struct Plugin {
  void (*open)(const char*, int*, int*);
  void (*getHeader)(int*, int*, int*, float*, float*, int*, int*, int*);
  void (*getData)(int*, int*, int*, int*, int*, int*);
  void (*close)();

  explicit Plugin(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    open = reinterpret_cast<decltype(open)>(symbol(library, "plugin_open"));
    getHeader = reinterpret_cast<decltype(getHeader)>(symbol(library, "plugin_get_header"));
    getData = reinterpret_cast<decltype(getData)>(symbol(library, "plugin_get_data"));
    close = reinterpret_cast<decltype(close)>(symbol(library, "plugin_close"));
  }

  static void* symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
    return address;
  }
};

struct Header {
  int width = 0, height = 0, bytesPerPixel = 0, frames = 0;
};

// plugin_open + plugin_get_header, with the banner kept off the table.
Header openPlugin(const Plugin& plugin, const std::string& master) {
  std::fflush(stdout);
  std::cout.flush();
  int saved = dup(1);
  FILE* devNull = std::fopen("/dev/null", "w");
  dup2(fileno(devNull), 1);
  int info[1024], error = 0;
  Header header;
  float xPixel = 0, yPixel = 0;
  plugin.open(master.c_str(), info, &error);
  if (error == 0) {
    plugin.getHeader(&header.width, &header.height, &header.bytesPerPixel, &xPixel, &yPixel, &header.frames, info,
                     &error);
  }
  std::cout.flush();
  dup2(saved, 1);
  ::close(saved);
  std::fclose(devNull);
  if (error != 0) throw std::runtime_error("plugin_open/plugin_get_header failed with " + std::to_string(error));
  return header;
}

// ---------------------------------------------------------------------------
// The collection as the HDF5 library sees it.

hid_t check(hid_t id, const char* what) {
  if (id < 0) throw std::runtime_error(std::string("HDF5: ") + what);
  return id;
}

struct Collection {
  std::string master;
  int width = 0, height = 0, bytesPerPixel = 0, frames = 0, framesPerFile = 0;
  // The filter pipeline, by the frames' first data file.
  enum class Kind { NONE, LZ4, BITSHUFFLE_LZ4, BITSHUFFLE_ZSTD, BITSHUFFLE, ZSTD, DEFLATE, SHUFFLE_DEFLATE };
  Kind kind = Kind::NONE;
  // Whether the HDF5 library's filter plugins read the frames (there is no
  // zstd filter here, and the bitshuffle one knows no zstd).
  bool libraryReads = true;
  hid_t file = -1;
  std::vector<hid_t> datasets;  // one per data file, opened once through the master's links
  hid_t memoryType = -1;

  size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
  size_t frameBytes() const { return pixels() * static_cast<size_t>(bytesPerPixel); }

  explicit Collection(const std::string& masterPath) : master(masterPath) {
    file = check(H5Fopen(master.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open master");
    for (int k = 1;; ++k) {
      char path[64];
      std::snprintf(path, sizeof(path), "/entry/data/data_%06d", k);
      if (H5Lexists(file, path, H5P_DEFAULT) <= 0) break;
      datasets.push_back(check(H5Dopen2(file, path, H5P_DEFAULT), path));
    }
    if (datasets.empty()) throw std::runtime_error("no /entry/data/data_000001 in " + master);
    hid_t space = H5Dget_space(datasets[0]);
    hsize_t dims[3];
    if (H5Sget_simple_extent_ndims(space) != 3) throw std::runtime_error("frame dataset is not 3-dimensional");
    H5Sget_simple_extent_dims(space, dims, nullptr);
    H5Sclose(space);
    framesPerFile = static_cast<int>(dims[0]);
    height = static_cast<int>(dims[1]);
    width = static_cast<int>(dims[2]);
    hid_t type = H5Dget_type(datasets[0]);
    bytesPerPixel = static_cast<int>(H5Tget_size(type));
    H5Tclose(type);
    memoryType = bytesPerPixel == 1 ? H5T_NATIVE_UINT8 : bytesPerPixel == 2 ? H5T_NATIVE_UINT16 : H5T_NATIVE_UINT32;
    hid_t creation = H5Dget_create_plist(datasets[0]);
    std::vector<int> filters;
    unsigned values[8] = {};
    for (int f = 0; f < H5Pget_nfilters(creation); ++f) {
      unsigned flags = 0;
      size_t count = 8;
      filters.push_back(static_cast<int>(H5Pget_filter2(creation, static_cast<unsigned>(f), &flags, &count, values,
                                                        0, nullptr, nullptr)));
      if (count < 5) values[4] = 0;
    }
    H5Pclose(creation);
    if (filters == std::vector<int>{32004}) kind = Kind::LZ4;
    if (filters == std::vector<int>{32008}) {
      kind = values[4] == 2 ? Kind::BITSHUFFLE_LZ4 : values[4] == 3 ? Kind::BITSHUFFLE_ZSTD : Kind::BITSHUFFLE;
    }
    if (filters == std::vector<int>{32015}) kind = Kind::ZSTD;
    if (filters == std::vector<int>{1}) kind = Kind::DEFLATE;
    if (filters == std::vector<int>{2, 1}) kind = Kind::SHUFFLE_DEFLATE;
    if (kind == Kind::NONE && !filters.empty()) throw std::runtime_error("frames of a filter pipeline not measured");
    libraryReads = kind != Kind::ZSTD && kind != Kind::BITSHUFFLE_ZSTD;
    for (hid_t dataset : datasets) {
      hid_t s = H5Dget_space(dataset);
      H5Sget_simple_extent_dims(s, dims, nullptr);
      H5Sclose(s);
      frames += static_cast<int>(dims[0]);
    }
  }

  ~Collection() {
    for (hid_t dataset : datasets) H5Dclose(dataset);
    H5Fclose(file);
  }

  std::string filterName() const {
    switch (kind) {
      case Kind::LZ4: return "LZ4";
      case Kind::BITSHUFFLE_LZ4: return "bitshuffle-LZ4";
      case Kind::BITSHUFFLE_ZSTD: return "bitshuffle-zstd";
      case Kind::BITSHUFFLE: return "bitshuffle";
      case Kind::ZSTD: return "zstd";
      case Kind::DEFLATE: return "deflate";
      case Kind::SHUFFLE_DEFLATE: return "shuffle-deflate";
      case Kind::NONE: break;
    }
    return "none";
  }

  // The dataset and the index within it of frame n (from 1).
  std::pair<hid_t, hsize_t> locate(int n) const {
    size_t index = static_cast<size_t>(n - 1);
    size_t perFile = static_cast<size_t>(framesPerFile);
    return {datasets[index / perFile], static_cast<hsize_t>(index % perFile)};
  }

  std::vector<uint32_t> readMask() const {
    hid_t dataset = check(H5Dopen2(file, "/entry/instrument/detector/detectorSpecific/pixel_mask", H5P_DEFAULT),
                          "open pixel_mask");
    std::vector<uint32_t> mask(pixels());
    herr_t status = H5Dread(dataset, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data());
    H5Dclose(dataset);
    check(status, "read pixel_mask");
    return mask;
  }

  // The frame's stored values, read through the library (decoded by its filter plugin).
  void readFrame(int n, void* out) const {
    auto [dataset, index] = locate(n);
    hsize_t start[3] = {index, 0, 0};
    hsize_t count[3] = {1, static_cast<hsize_t>(height), static_cast<hsize_t>(width)};
    hid_t fileSpace = H5Dget_space(dataset);
    H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
    hid_t memorySpace = H5Screate_simple(3, count, nullptr);
    herr_t status = H5Dread(dataset, memoryType, memorySpace, fileSpace, H5P_DEFAULT, out);
    H5Sclose(memorySpace);
    H5Sclose(fileSpace);
    check(status, "read frame");
  }

  // The frame's chunk as stored in the file.
  std::vector<char> readStoredChunk(int n) const {
    auto [dataset, index] = locate(n);
    hsize_t offset[3] = {index, 0, 0};
    hsize_t size = 0;
    check(H5Dget_chunk_storage_size(dataset, offset, &size), "chunk storage size");
    std::vector<char> chunk(size);
    uint32_t filterMask = 0;
    check(H5Dread_chunk(dataset, H5P_DEFAULT, offset, &filterMask, chunk.data()), "read chunk");
    return chunk;
  }
};

// ---------------------------------------------------------------------------
// The fused floor, written apart from the plugin: the least work a reader can
// do with the stored chunk in memory. Two of them, one on the bitshuffle
// library's untransposition, one on ours (the plugin's only code here).

uint64_t bigEndian(const char* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// `count` stored pixels of type T into the output with the mask, straight
// from where they lie, which is apart from the output: one loop the compiler
// turns into vector instructions.
template <typename T>
void floorConvert(const char* __restrict stored, const int8_t* __restrict mask, size_t count, int* __restrict out) {
  constexpr T invalid = std::is_signed<T>::value ? T(0) : T(~T(0));
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, stored + i * sizeof(T), sizeof v);
    const bool bad = std::is_signed<T>::value ? v < invalid : v == invalid;
    out[i] = mask[i] ? mask[i] : bad ? -1 : int(v);
  }
}

void floorConvertAny(const char* stored, size_t size, const int8_t* mask, size_t count, int* out) {
  if (size == 1) floorConvert<uint8_t>(stored, mask, count, out);
  else if (size == 2) floorConvert<uint16_t>(stored, mask, count, out);
  else floorConvert<int32_t>(stored, mask, count, out);
}

// What one thread's floor keeps from frame to frame: scratch blocks, a scratch
// frame (behind a byte shuffle), the zstd and libdeflate decompressors.
struct FloorScratch {
  std::vector<char> decoded, untransposed, frame;
  std::shared_ptr<ZSTD_DCtx> zstd{ZSTD_createDCtx(), ZSTD_freeDCtx};
  std::shared_ptr<libdeflate_decompressor> inflater{libdeflate_alloc_decompressor(), libdeflate_free_decompressor};
};

// The bit untransposition a floor uses: `count` elements of `size` bytes from `in` to `out`.
using Untranspose = void (*)(const char* in, char* out, size_t count, size_t size);

void libraryUntranspose(const char* in, char* out, size_t count, size_t size) {
  if (bshuf_untrans_bit_elem(in, out, count, size) < 0) throw std::runtime_error("floor: untransposition");
}

void zstdInto(ZSTD_DCtx* context, const char* in, size_t stored, char* out, size_t size) {
  if (ZSTD_decompressDCtx(context, out, size, in, stored) != size) throw std::runtime_error("floor: zstd");
}

void inflateInto(libdeflate_decompressor* inflater, const std::vector<char>& chunk, char* out, size_t size) {
  if (libdeflate_zlib_decompress(inflater, chunk.data(), chunk.size(), out, size, nullptr) != LIBDEFLATE_SUCCESS) {
    throw std::runtime_error("floor: deflate");
  }
}

void floorRead(const std::vector<char>& chunk, Collection::Kind kind, size_t size, const int8_t* mask, size_t pixels,
               int* out, Untranspose untranspose, FloorScratch& scratch) {
  using Kind = Collection::Kind;
  // A chunk decoded whole goes into a scratch frame, converted from there.
  const size_t frameBytes = pixels * size;
  scratch.frame.resize(frameBytes);
  char* whole = scratch.frame.data();
  if (kind == Kind::ZSTD || kind == Kind::DEFLATE) {
    if (kind == Kind::ZSTD) zstdInto(scratch.zstd.get(), chunk.data(), chunk.size(), whole, frameBytes);
    if (kind == Kind::DEFLATE) inflateInto(scratch.inflater.get(), chunk, whole, frameBytes);
    floorConvertAny(whole, size, mask, pixels, out);
    return;
  }
  if (kind == Kind::SHUFFLE_DEFLATE) {
    // The byte planes into a scratch frame, put together a block at a time.
    inflateInto(scratch.inflater.get(), chunk, scratch.frame.data(), frameBytes);
    constexpr size_t BLOCK = 4096;
    scratch.untransposed.resize(BLOCK * size);
    for (size_t first = 0; first < pixels; first += BLOCK) {
      const size_t count = std::min(BLOCK, pixels - first);
      char* block = scratch.untransposed.data();
      for (size_t i = 0; i < count; ++i) {
        for (size_t b = 0; b < size; ++b) block[i * size + b] = scratch.frame[b * pixels + first + i];
      }
      floorConvertAny(block, size, mask + first, count, out + first);
    }
    return;
  }
  if (kind == Kind::BITSHUFFLE) {
    const size_t block = bshuf_default_block_size(size);
    scratch.untransposed.resize(block * size);
    for (size_t first = 0; first + 8 <= pixels;) {
      const size_t count = std::min(block, (pixels - first) / 8 * 8);
      char* target = scratch.untransposed.data();
      untranspose(chunk.data() + first * size, target, count, size);
      floorConvertAny(target, size, mask + first, count, out + first);
      first += count;
    }
    const size_t rest = pixels % 8;
    floorConvertAny(chunk.data() + (pixels - rest) * size, size, mask + pixels - rest, rest, out + pixels - rest);
    return;
  }
  const char* in = chunk.data() + 12;
  const uint64_t decoded = bigEndian(chunk.data(), 8);
  if (decoded != frameBytes) throw std::runtime_error("floor: chunk of another size");
  if (kind == Kind::LZ4) {
    const uint64_t blockSize = bigEndian(chunk.data() + 8, 4);
    for (uint64_t done = 0; done < decoded;) {
      const int n = static_cast<int>(std::min(blockSize, decoded - done));
      const int stored = static_cast<int>(bigEndian(in, 4));
      if (stored == n) std::memcpy(whole + done, in + 4, size_t(n));
      else if (LZ4_decompress_safe(in + 4, whole + done, stored, n) != n) throw std::runtime_error("floor: LZ4");
      in += 4 + stored;
      done += uint64_t(n);
    }
    floorConvertAny(whole, size, mask, pixels, out);
    return;
  }
  size_t block = bigEndian(chunk.data() + 8, 4) / size;
  if (block == 0) block = bshuf_default_block_size(size);
  scratch.decoded.resize(block * size);
  scratch.untransposed.resize(block * size);
  for (size_t first = 0; first + 8 <= pixels;) {
    const size_t count = std::min(block, (pixels - first) / 8 * 8);
    const int stored = static_cast<int>(bigEndian(in, 4));
    const int bytes = static_cast<int>(count * size);
    if (kind == Kind::BITSHUFFLE_ZSTD) {
      zstdInto(scratch.zstd.get(), in + 4, size_t(stored), scratch.decoded.data(), size_t(bytes));
    } else if (LZ4_decompress_safe(in + 4, scratch.decoded.data(), stored, bytes) != bytes) {
      throw std::runtime_error("floor: LZ4");
    }
    char* target = scratch.untransposed.data();
    untranspose(scratch.decoded.data(), target, count, size);
    floorConvertAny(target, size, mask + first, count, out + first);
    in += 4 + stored;
    first += count;
  }
  const size_t rest = pixels % 8;
  floorConvertAny(in, size, mask + pixels - rest, rest, out + pixels - rest);
}

// ---------------------------------------------------------------------------
// Running frames on threads.

struct Worker {
  std::vector<int> out;
  std::vector<char> stored;
  FloorScratch scratch;
};

using FrameReader = std::function<void(int frame, Worker& worker)>;

// A fixed team of threads that read frames together, as the host's worker
// threads do: they live from one run to the next, each with its own buffers,
// and take frame numbers from one shared atomic counter.
class Team {
 public:
  Team(int threads, const Collection& collection) : workers_(static_cast<size_t>(threads)) {
    for (Worker& worker : workers_) {
      worker.out.assign(collection.pixels(), 0);
      worker.stored.assign(collection.frameBytes(), 0);
      threads_.emplace_back([this, &worker] { work(worker); });
    }
  }

  ~Team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Reads at least `count` frames and goes on for at least `minSeconds`,
  // numbers cycling over the collection's `frames`; returns frames per second.
  double framesPerSecond(const FrameReader& read, long count, int frames, double minSeconds = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    read_ = &read;
    count_ = count;
    frames_ = frames;
    next_ = 0;
    doneFrames_ = 0;
    busy_ = workers_.size();
    ++generation_;
    start_ = Clock::now();
    deadline_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minSeconds));
    wake_.notify_all();
    done_.wait(lock, [this] { return busy_ == 0; });
    return static_cast<double>(doneFrames_.load()) / secondsSince(start_);
  }

 private:
  void work(Worker& worker) {
    for (unsigned long seen = 0;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      for (long i = next_.fetch_add(1); i < count_ || Clock::now() < deadline_; i = next_.fetch_add(1)) {
        (*read_)(static_cast<int>(i % frames_) + 1, worker);
        doneFrames_.fetch_add(1);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  unsigned long generation_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
  const FrameReader* read_ = nullptr;
  long count_ = 0;
  int frames_ = 1;
  Clock::time_point start_, deadline_;
  std::atomic<long> next_{0};
  std::atomic<long> doneFrames_{0};
};

// ---------------------------------------------------------------------------
// Separate processes, as XDS's forkxds runs its jobs.

void writeAll(int fd, const void* data, size_t size) {
  if (write(fd, data, size) != static_cast<ssize_t>(size)) _exit(3);
}

// `processes` processes, each on one thread with the plugin opened anew,
// read frames for `seconds` from the same moment on; their frames per second
// added up. Forked while the calling process runs no other thread.
double processesFramesPerSecond(const Plugin& plugin, const std::string& master, int processes, int frames,
                                size_t pixels, double seconds) {
  int ready[2], start[2], results[2];
  if (pipe(ready) != 0 || pipe(start) != 0 || pipe(results) != 0) throw std::runtime_error("pipe");
  std::cout.flush();
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(start[1]);
      plugin.close();
      try {
        openPlugin(plugin, master);
      } catch (...) {
        _exit(2);
      }
      std::vector<int> out(pixels);
      writeAll(ready[1], "r", 1);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // the parent closes its end: all start together
      long done = 0;
      const Clock::time_point begin = Clock::now();
      for (int n = p; secondsSince(begin) < seconds; ++n, ++done) {
        int frame = n % frames + 1, info[1024], error = 0;
        plugin.getData(&frame, nullptr, nullptr, out.data(), info, &error);
        if (error != 0) _exit(4);
      }
      const double fps = static_cast<double>(done) / secondsSince(begin);
      writeAll(results[1], &fps, sizeof fps);
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(start[0]);
  ::close(results[1]);
  char byte;
  for (int p = 0; p < processes; ++p) {
    if (read(ready[0], &byte, 1) != 1) throw std::runtime_error("a reading process did not start");
  }
  ::close(start[1]);
  double total = 0;
  for (int p = 0; p < processes; ++p) {
    double fps = 0;
    if (read(results[0], &fps, sizeof fps) != sizeof fps) throw std::runtime_error("a reading process failed");
    total += fps;
  }
  for (pid_t child : children) waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(results[0]);
  return total;
}

// ---------------------------------------------------------------------------

struct Options {
  std::string set;
  std::string dir;
  std::string master = "master.h5";  // the master the plugin opens
  std::string plugin = TARVIC_PLUGIN_PATH;
  std::string csvDir = "bench/results";
  int reps = 5;
  double minSeconds = 0.5;
  long growthFrames = 10000;
  bool quick = false;  // time only the plugin and the own floor
  std::string versus;  // another build of the plugin, timed by turns with this one
  std::string onePerChunk;  // the same frames one per chunk: --dir's chunks of several frames timed against it
  std::vector<int> threads;
};

Options parse(int argc, char** argv) {
  Options options;
  std::string threadList = "1,2,4,8,all";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--set") options.set = value();
    else if (arg == "--dir") options.dir = value();
    else if (arg == "--master") options.master = value();
    else if (arg == "--plugin") options.plugin = value();
    else if (arg == "--csv-dir") options.csvDir = value();
    else if (arg == "--reps") options.reps = std::stoi(value());
    else if (arg == "--min-seconds") options.minSeconds = std::stod(value());
    else if (arg == "--growth-frames") options.growthFrames = std::stol(value());
    else if (arg == "--threads") threadList = value();
    else if (arg == "--quick") options.quick = true;
    else if (arg == "--one-per-chunk") options.onePerChunk = value();
    else if (arg == "--versus") options.versus = value();
    else throw std::runtime_error("unknown option " + arg);
  }
  if (options.dir.empty()) {
    throw std::runtime_error(
        "usage: tarvic_bench --dir COLLECTION [--set NAME] [--master NAME] [--plugin libtarvic.so] [--csv-dir DIR] [--reps N] "
        "[--min-seconds S] [--growth-frames N] [--threads 1,2,4,8,all] [--quick] [--one-per-chunk COLLECTION] "
        "[--versus libtarvic.so]");
  }
  if (options.set.empty()) options.set = options.dir.substr(options.dir.find_last_of('/') + 1);
  int cores = coreCount();
  std::stringstream list(threadList);
  for (std::string item; std::getline(list, item, ',');) {
    int count = item == "all" ? cores : std::stoi(item);
    if (count >= 1 && count <= cores) options.threads.push_back(count);
  }
  std::sort(options.threads.begin(), options.threads.end());
  options.threads.erase(std::unique(options.threads.begin(), options.threads.end()), options.threads.end());
  return options;
}

// Appends one row to a CSV file, writing the header line first into a new file.
void appendCsv(const std::string& path, const std::string& header, const std::string& row) {
  bool fresh = !std::ifstream(path).good();
  std::ofstream file(path, std::ios::app);
  if (!file) throw std::runtime_error("cannot write " + path);
  if (fresh) file << header << '\n';
  file << row << '\n';
}

std::string megabytes(double bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << bytes / (1024.0 * 1024.0) << " MB";
  return text.str();
}

// --one-per-chunk: the plugin on the collection of --dir, stored in chunks of
// several frames, against the plugin on the same frames stored one per chunk,
// by turns (the plugin opened anew for each), on every thread count. Both are
// checked frame for frame against the HDF5 library first. The floors, made for
// one frame per chunk, are not timed.
int compareChunkShapes(const Options& options, int cores) {
  const std::string loadAtStart = loadAverage();
  const Collection chunked(options.dir + "/master.h5"), single(options.onePerChunk + "/master.h5");
  const size_t pixels = chunked.pixels();
  const int frames = chunked.frames;
  if (single.pixels() != pixels || single.frames != frames) throw std::runtime_error("the two collections differ");
  std::cout << "\n== " << options.set << ": " << chunked.width << " x " << chunked.height << ", "
            << chunked.bytesPerPixel << " bytes per pixel, " << chunked.filterName() << ", " << frames
            << " frames in chunks of several frames, against one frame per chunk; " << cores
            << " cores; load average " << loadAtStart << "\n";
  const long rssBeforeKb = maxRssKb();
  Plugin plugin(options.plugin);
  std::atomic<bool> pluginFailed{false};
  FrameReader pluginRead = [&](int n, Worker& worker) {
    int info[1024], error = 0;
    plugin.getData(&n, nullptr, nullptr, worker.out.data(), info, &error);
    if (error != 0) pluginFailed = true;
  };
  const std::vector<int8_t> mask = convertMask(chunked.readMask());
  for (const Collection* collection : {&chunked, &single}) {
    openPlugin(plugin, collection->master);
    Worker worker{std::vector<int>(pixels), std::vector<char>(collection->frameBytes()), {}};
    std::vector<int> expected(pixels);
    for (int n = 1; n <= frames; ++n) {
      pluginRead(n, worker);
      collection->readFrame(n, worker.stored.data());
      convertFrame(worker.stored.data(), collection->bytesPerPixel, mask.data(), expected.data(), pixels);
      if (pluginFailed || worker.out != expected) {
        throw std::runtime_error("frame " + std::to_string(n) + " of " + collection->master + " is not the HDF5 library's");
      }
    }
    plugin.close();
  }
  std::cout << "all " << frames << " frames of both identical to the HDF5 library's\n";
  std::cout << std::fixed << "threads  chunked fps  one per chunk fps  chunked/one per chunk (range)\n";
  bool met = true;
  for (int threads : options.threads) {
    const long count = std::max<long>(frames, 16L * threads);
    std::vector<double> c, o, ratios;
    Team team(threads, chunked);
    for (int rep = 0; rep < options.reps; ++rep) {
      openPlugin(plugin, chunked.master);
      c.push_back(team.framesPerSecond(pluginRead, count, frames, options.minSeconds));
      plugin.close();
      openPlugin(plugin, single.master);
      o.push_back(team.framesPerSecond(pluginRead, count, frames, options.minSeconds));
      plugin.close();
      ratios.push_back(c.back() / o.back());
    }
    if (pluginFailed) throw std::runtime_error("plugin_get_data reported an error");
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    std::ostringstream ratio;
    ratio << std::fixed << std::setprecision(3) << median(ratios) << " (" << *range.first << "-" << *range.second << ")";
    std::cout << std::setw(7) << threads << std::setprecision(1) << std::setw(13) << median(c) << std::setw(19)
              << median(o) << std::setw(31) << ratio.str() << "\n";
    if ((threads == 1 || threads == cores) && median(ratios) < 0.9) met = false;
    std::ostringstream line;
    line << std::fixed << options.set << ',' << chunked.width << ',' << chunked.height << ',' << chunked.bytesPerPixel
         << ',' << chunked.filterName() << ',' << frames << ',' << cores << ',' << threads << std::setprecision(2)
         << ',' << median(c) << ',' << median(o) << std::setprecision(4) << ',' << median(ratios) << ','
         << *range.first << ',' << *range.second << ',' << loadAtStart << ',' << loadAverage();
    appendCsv(options.csvDir + "/chunks.csv",
              "set,width,height,bytes_per_pixel,filter,frames,cores,threads,fps_chunked,fps_one_per_chunk,"
              "chunked_over_one_per_chunk,lowest,highest,load_start,load_end",
              line.str());
  }
  std::cout << "goal: chunked/one per chunk >= 0.9 at 1 thread and " << cores << " threads "
            << (met ? "met" : "NOT MET") << "\nmemory: max RSS " << rssBeforeKb / 1024 << " MB before the plugin, "
            << maxRssKb() / 1024 << " MB after; load average at the end " << loadAverage() << "\n";
  return 0;
}

int run(const Options& options) {
  if (!std::getenv("HDF5_PLUGIN_PATH")) setenv("HDF5_PLUGIN_PATH", TARVIC_HDF5_PLUGIN_DIR, 1);
  const int cores = coreCount();
  if (!options.onePerChunk.empty()) return compareChunkShapes(options, cores);
  const std::string loadAtStart = loadAverage();
  Collection collection(options.dir + "/master.h5");
  const std::string pluginMaster = options.dir + "/" + options.master;
  const size_t pixels = collection.pixels();
  const int frames = collection.frames;

  std::cout << "\n== " << options.set << ": " << collection.width << " x " << collection.height << ", "
            << collection.bytesPerPixel << " bytes per pixel, " << collection.filterName() << ", " << frames
            << " frames in " << collection.datasets.size() << " data files; " << cores
            << " cores; load average " << loadAtStart << "\n";

  // --- the plugin alone first, so that its memory figures are its own ------
  const long rssBeforeKb = maxRssKb();
  Plugin plugin(options.plugin);
  std::vector<double> openTimes;
  for (int rep = 0; rep < options.reps; ++rep) {
    Clock::time_point start = Clock::now();
    openPlugin(plugin, pluginMaster);
    openTimes.push_back(secondsSince(start));
    plugin.close();
  }
  Header header = openPlugin(plugin, pluginMaster);
  if (header.width != collection.width || header.height != collection.height ||
      header.bytesPerPixel != collection.bytesPerPixel || header.frames != frames) {
    throw std::runtime_error("plugin_get_header disagrees with the HDF5 library about the collection");
  }
  std::atomic<bool> pluginFailed{false};
  FrameReader pluginRead = [&](int n, Worker& worker) {
    int info[1024], error = 0;
    plugin.getData(&n, nullptr, nullptr, worker.out.data(), info, &error);
    if (error != 0) pluginFailed = true;
  };

  // Heap taken by one call, beyond the host's array.
  long long callPeak = 0;
  {
    Worker worker{std::vector<int>(pixels), {}, {}};
    pluginRead(1, worker);
    for (int n = 1; n <= 3; ++n) {
      heap::startTracking();
      pluginRead(n, worker);
      callPeak = std::max(callPeak, heap::stopTracking());
    }
  }

  // Growth over many frames on all cores, after every thread has read a few.
  long long heapGrowth = 0;
  long rssGrowthKb = 0;
  if (!options.quick) {
    Team everyCore(cores, collection);
    everyCore.framesPerSecond(pluginRead, std::max<long>(frames, 16L * cores), frames);
    const long long heapBefore = heapInUse();
    const long rssBeforeGrowthKb = currentRssKb();
    everyCore.framesPerSecond(pluginRead, options.growthFrames, frames);
    heapGrowth = heapInUse() - heapBefore;
    rssGrowthKb = currentRssKb() - rssBeforeGrowthKb;
  }
  const long rssPluginKb = maxRssKb();
  if (pluginFailed) throw std::runtime_error("plugin_get_data reported an error");

  // --- mask: what plugin_open + plugin_get_header are measured against -----
  std::vector<uint32_t> storedMask = collection.readMask();
  std::vector<int8_t> mask = convertMask(storedMask);
  std::vector<double> maskFloorTimes, maskLibraryTimes;
  for (int rep = 0; rep < (options.quick ? 0 : options.reps); ++rep) {
    Clock::time_point start = Clock::now();
    std::vector<int8_t> converted = convertMask(storedMask);
    maskFloorTimes.push_back(secondsSince(start));
    if (converted != mask) throw std::runtime_error("mask conversion is not repeatable");

    start = Clock::now();
    Collection reopened(collection.master);
    converted = convertMask(reopened.readMask());
    maskLibraryTimes.push_back(secondsSince(start));
  }

  // --- the stored chunks in memory, for the floor ----------------------------
  std::vector<std::vector<char>> chunks;
  size_t storedBytes = 0;
  for (int n = 1; n <= frames; ++n) {
    chunks.push_back(collection.readStoredChunk(n));
    storedBytes += chunks.back().size();
  }

  FrameReader libraryRead = [&](int n, Worker& worker) {
    collection.readFrame(n, worker.stored.data());
    convertFrame(worker.stored.data(), collection.bytesPerPixel, mask.data(), worker.out.data(), pixels);
  };
  auto floorWith = [&](Untranspose untranspose) -> FrameReader {
    return [&, untranspose](int n, Worker& worker) {
      floorRead(chunks[static_cast<size_t>(n - 1)], collection.kind, static_cast<size_t>(collection.bytesPerPixel),
                mask.data(), pixels, worker.out.data(), untranspose, worker.scratch);
    };
  };
  const FrameReader fusedFloorRead = floorWith(libraryUntranspose);
  const FrameReader ownFloorRead = floorWith(bitUntranspose);

  // --- every frame exact: the four readers agree pixel for pixel ------------
  {
    Worker a{std::vector<int>(pixels), std::vector<char>(collection.frameBytes()), {}};
    Worker b = a, c = a, d = a;
    long masked = 0, saturated = 0;
    for (int n = 1; n <= frames; ++n) {
      pluginRead(n, a);
      fusedFloorRead(n, c);
      // Where the library cannot read the frames, the floor stands in for it.
      if (collection.libraryReads) libraryRead(n, b);
      else b.out = c.out;
      ownFloorRead(n, d);
      if (pluginFailed) throw std::runtime_error("plugin_get_data failed on frame " + std::to_string(n));
      for (size_t i = 0; i < pixels; ++i) {
        if (a.out[i] != b.out[i] || c.out[i] != b.out[i] || d.out[i] != b.out[i]) {
          std::cerr << "WRONG PIXEL: frame " << n << " pixel " << i << ": plugin " << a.out[i] << ", HDF5 "
                    << b.out[i] << ", floor " << c.out[i] << ", own floor " << d.out[i] << "\n";
          return 1;
        }
      }
      if (n == 1) {
        for (size_t i = 0; i < pixels; ++i) {
          masked += mask[i] != 0;
          saturated += mask[i] == 0 && b.out[i] == -1;
        }
      }
    }
    std::cout << "all " << frames << " frames identical from the four readers; frame 1 has " << masked
              << " masked and " << saturated << " saturated pixels; stored " << megabytes(double(storedBytes))
              << " (" << std::fixed << std::setprecision(1)
              << double(collection.frameBytes()) * frames / double(storedBytes) << ":1)\n";
  }

  // --- another build of the plugin, reading the same frames ------------------
  std::unique_ptr<Plugin> versus;
  std::atomic<bool> versusFailed{false};
  FrameReader versusRead = [&](int n, Worker& worker) {
    int info[1024], error = 0;
    versus->getData(&n, nullptr, nullptr, worker.out.data(), info, &error);
    if (error != 0) versusFailed = true;
  };
  if (!options.versus.empty()) {
    versus.reset(new Plugin(options.versus));
    openPlugin(*versus, pluginMaster);
    Worker a{std::vector<int>(pixels), {}, {}}, b = a;
    for (int n = 1; n <= frames; ++n) {
      pluginRead(n, a);
      versusRead(n, b);
      if (versusFailed || a.out != b.out) {
        throw std::runtime_error("frame " + std::to_string(n) + " from " + options.versus + " differs");
      }
    }
    std::cout << "all " << frames << " frames identical from " << options.versus << "\n";
  }

  // --- throughput -------------------------------------------------------------
  // The readers take turns; plugin/own floor is also taken per turn, its
  // median and range over the repetitions.
  struct Row {
    int threads;
    double plugin, library, floor, own;
    double ratio, lowest, highest;  // of plugin/own floor over the turns
    double versus, versusRatio, versusLowest, versusHighest;  // the other build, plugin/it over the turns
  };
  std::vector<Row> rows;
  for (int threads : options.threads) {
    long count = std::max<long>(frames, 16L * threads);
    std::vector<double> p, l, f, o, ratios, v, versusRatios;
    Team team(threads, collection);
    for (int rep = 0; rep < options.reps; ++rep) {
      p.push_back(team.framesPerSecond(pluginRead, count, frames, options.minSeconds));
      if (versus) {
        v.push_back(team.framesPerSecond(versusRead, count, frames, options.minSeconds));
        versusRatios.push_back(p.back() / v.back());
      }
      if (!options.quick) {
        if (collection.libraryReads) l.push_back(team.framesPerSecond(libraryRead, count, frames, options.minSeconds));
        f.push_back(team.framesPerSecond(fusedFloorRead, count, frames, options.minSeconds));
      }
      o.push_back(team.framesPerSecond(ownFloorRead, count, frames, options.minSeconds));
      ratios.push_back(p.back() / o.back());
    }
    if (pluginFailed || versusFailed) throw std::runtime_error("plugin_get_data reported an error");
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    rows.push_back({threads, median(p), l.empty() ? 0 : median(l), f.empty() ? 0 : median(f), median(o),
                    median(ratios), *range.first, *range.second, 0, 0, 0, 0});
    if (versus) {
      const auto versusRange = std::minmax_element(versusRatios.begin(), versusRatios.end());
      rows.back().versus = median(v);
      rows.back().versusRatio = median(versusRatios);
      rows.back().versusLowest = *versusRange.first;
      rows.back().versusHighest = *versusRange.second;
    }
  }
  // One process on all cores against as many single-thread processes.
  std::vector<double> oneProcess, processes;
  for (int rep = 0; rep < (options.quick ? 0 : options.reps); ++rep) {
    processes.push_back(
        processesFramesPerSecond(plugin, pluginMaster, cores, frames, pixels, std::max(1.0, options.minSeconds)));
    Team team(cores, collection);
    oneProcess.push_back(
        team.framesPerSecond(pluginRead, std::max<long>(frames, 16L * cores), frames, std::max(1.0, options.minSeconds)));
  }
  plugin.close();
  if (versus) versus->close();
  const std::string loadAtEnd = loadAverage();

  // --- table ------------------------------------------------------------------
  std::cout << std::fixed;
  std::cout << "threads   plugin fps    HDF5 fps   floor fps  own floor fps   plugin/own floor (range)      "
               "plugin/floor   plugin/HDF5\n";
  for (const Row& row : rows) {
    std::ostringstream range;
    range << std::fixed << std::setprecision(3) << row.ratio << " (" << row.lowest << "-" << row.highest << ")";
    std::cout << std::setw(7) << row.threads << std::setprecision(1) << std::setw(13) << row.plugin
              << std::setw(12) << row.library << std::setw(12) << row.floor << std::setw(15) << row.own
              << std::setw(28) << range.str() << std::setprecision(3) << std::setw(15)
              << (row.floor > 0 ? row.plugin / row.floor : 0) << std::setprecision(2) << std::setw(14)
              << (row.library > 0 ? row.plugin / row.library : 0) << "\n";
  }
  if (versus) {
    std::cout << "threads   plugin fps   versus fps   plugin/versus (range)\n";
    for (const Row& row : rows) {
      std::ostringstream range;
      range << std::fixed << std::setprecision(3) << row.versusRatio << " (" << row.versusLowest << "-"
            << row.versusHighest << ")";
      std::cout << std::setw(7) << row.threads << std::setprecision(1) << std::setw(13) << row.plugin
                << std::setw(13) << row.versus << std::setw(28) << range.str() << "\n";
    }
  }
  auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
  const Row& single = rows.front();
  const Row& all = rows.back();
  // The goal, judged on this set: at least 0.95 of the own floor on one thread and on all cores.
  std::cout << std::setprecision(3) << "goals: " << single.threads << " thread(s) plugin/own floor " << single.ratio
            << " >= 0.95 " << verdict(single.threads == 1 && single.ratio >= 0.95) << "; " << all.threads
            << " threads " << all.ratio << " >= 0.95 " << verdict(all.threads == cores && all.ratio >= 0.95);
  if (options.quick) {
    std::cout << "\nload average at the end " << loadAtEnd << "\n";
    return 0;
  }
  const double oneProcessFps = median(oneProcess), processesFps = median(processes);
  std::cout << "; one process/processes " << oneProcessFps / processesFps << " >= 0.95 "
            << verdict(oneProcessFps / processesFps >= 0.95) << "; heap growth " << verdict(heapGrowth <= 0)
            << "; heap per call " << callPeak << " bytes <= 64 KiB " << verdict(callPeak <= 64 * 1024) << "\n";
  const double openMs = median(openTimes) * 1e3, maskFloorMs = median(maskFloorTimes) * 1e3,
               maskLibraryMs = median(maskLibraryTimes) * 1e3;
  std::cout << std::setprecision(2) << "plugin_open + plugin_get_header " << openMs << " ms; floor (stored mask in "
            << "memory, converted) " << maskFloorMs << " ms; HDF5 library (open, read mask, convert) " << maskLibraryMs
            << " ms\n";
  std::cout << "memory: max RSS " << rssBeforeKb / 1024 << " MB before the plugin, " << rssPluginKb / 1024
            << " MB after it; over " << options.growthFrames << " frames heap grew " << heapGrowth
            << " bytes, RSS " << rssGrowthKb << " kB; heap peak in one call " << callPeak << " bytes\n";
  std::cout << std::setprecision(1) << "forkxds: " << cores << " single-thread processes " << processesFps
            << " fps together; one process on " << cores << " threads " << oneProcessFps << " fps ("
            << std::setprecision(3) << oneProcessFps / processesFps << " of them)\n";
  std::cout << "load average at the end " << loadAtEnd << "\n";

  // --- CSV --------------------------------------------------------------------
  std::ostringstream common;
  common << options.set << ',' << collection.width << ',' << collection.height << ',' << collection.bytesPerPixel
         << ',' << collection.filterName() << ',' << frames << ',' << collection.datasets.size() << ',' << cores;
  for (const Row& row : rows) {
    std::ostringstream line;
    line << std::fixed;
    line << common.str() << ',' << row.threads << std::setprecision(2) << ',' << row.plugin << ',' << row.library
         << ',' << row.floor << ',' << row.own << std::setprecision(4) << ',' << row.ratio << ',' << row.lowest
         << ',' << row.highest << ',' << row.plugin / row.floor << ',' << row.plugin / row.library << ','
         << loadAtStart << ',' << loadAtEnd;
    appendCsv(options.csvDir + "/throughput.csv",
              "set,width,height,bytes_per_pixel,filter,frames,data_files,cores,threads,fps_plugin,fps_hdf5,"
              "fps_floor,fps_own_floor,plugin_over_own_floor,plugin_over_own_floor_lowest,"
              "plugin_over_own_floor_highest,plugin_over_floor,plugin_over_hdf5,load_start,load_end",
              line.str());
  }
  std::ostringstream line;
  line << std::fixed;
  line << common.str() << std::setprecision(3) << ',' << openMs << ',' << maskFloorMs << ',' << maskLibraryMs << ','
       << rssBeforeKb << ',' << rssPluginKb << ',' << options.growthFrames << ',' << heapGrowth << ','
       << rssGrowthKb << ',' << callPeak << ',' << collection.frameBytes() << ',' << std::setprecision(2)
       << processesFps << ',' << oneProcessFps << ',' << loadAtStart << ',' << loadAtEnd;
  appendCsv(options.csvDir + "/setup.csv",
            "set,width,height,bytes_per_pixel,filter,frames,data_files,cores,open_header_ms,mask_floor_ms,"
            "mask_hdf5_ms,maxrss_before_kb,maxrss_plugin_kb,growth_frames,heap_growth_bytes,rss_growth_kb,"
            "call_heap_peak_bytes,frame_buffer_bytes,fps_processes,fps_one_process,load_start,load_end",
            line.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::cerr << "tarvic_bench: " << error.what() << "\n";
    return 2;
  }
}
