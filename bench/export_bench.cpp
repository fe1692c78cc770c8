// The export of frames to CBF: its rate on all cores, and the share of it the
// CBF writing takes (byte-offset compression, MD5 digest, the file written and
// read back) against reading the frames through the plugin.
//
//   export_bench MASTER OUT_DIR [--threads N] [--plugin PATH]
//
// Four timed passes over every frame of MASTER, on N threads (default: every
// core), each thread taking frame numbers from one shared counter:
//   read     plugin_get_data of each frame, nothing written;
//   compress CBFlib's byte-offset compression of frames already read (the
//            first N frames, one per thread) into a handle, nothing written;
//   write    each frame's CBF file written from frames already read, as the
//            command writes it (compression, MD5 digest, the file, and the
//            file read back and compared), nothing read;
//   export tarvic export of every frame to OUT_DIR/frame_??????.cbf, as the
//          command runs it.
// The files are removed after each pass.

#include <cbf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/H5File.h"
#include "tools/Export.h"
#include "tools/Geometry.h"
#include "tools/ImageWriters.h"
#include "tools/Plugin.h"

namespace {

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs job(thread, frame) for frames 1 to `frames` on `threads` threads.
double timed(unsigned threads, int frames, const std::function<void(unsigned, int)>& job) {
  std::atomic<int> next{1};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n; (n = next.fetch_add(1)) <= frames;) job(t, n);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return seconds(start);
}

void removeFiles(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: export_bench MASTER OUT_DIR [--threads N] [--plugin PATH]\n";
    return 2;
  }
  const std::string master = argv[1], dir = argv[2];
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string pluginPath = TARVIC_PLUGIN_PATH;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--plugin") pluginPath = argv[i + 1];
  }
  std::filesystem::create_directories(dir);
  const Plugin plugin(pluginPath);
  const PluginCollection collection(plugin, master);
  const Header& header = collection.header();
  const int frames = header.numberOfFrames;
  const Geometry geometry = readGeometry(H5File(master));
  const double megapixels = static_cast<double>(collection.pixelsPerFrame()) / 1e6;

  std::vector<std::vector<int32_t>> buffers(threads, std::vector<int32_t>(collection.pixelsPerFrame()));
  std::atomic<int> failed{0};
  const double read = timed(threads, frames, [&](unsigned t, int n) {
    if (collection.readFrame(n, buffers[t].data()) != 0) failed.fetch_add(1);
  });

  std::vector<Image> images(threads);
  for (unsigned t = 0; t < threads; ++t) {
    Image& image = images[t];
    image.width = header.width;
    image.height = header.height;
    image.xPixelSize = header.xPixelSize;
    image.yPixelSize = header.yPixelSize;
    image.geometry = &geometry;
    image.pixels.resize(collection.pixelsPerFrame());
    if (collection.readFrame(static_cast<int>(t % static_cast<unsigned>(frames)) + 1, image.pixels.data()) != 0) {
      failed.fetch_add(1);
    }
  }
  const double compress = timed(threads, frames, [&](unsigned t, int) {
    Image& image = images[t];
    cbf_handle handle = nullptr;
    if (cbf_make_handle(&handle) != 0 || cbf_new_datablock(handle, "image_1") != 0 ||
        cbf_new_category(handle, "array_data") != 0 || cbf_new_column(handle, "data") != 0 ||
        cbf_set_integerarray_wdims_fs(handle, CBF_BYTE_OFFSET, 1, image.pixels.data(), sizeof(int32_t), 1,
                                      image.pixels.size(), "little_endian", static_cast<size_t>(image.width),
                                      static_cast<size_t>(image.height), 0, 0) != 0) {
      failed.fetch_add(1);
    }
    if (handle) cbf_free_handle(handle);
  });
  const double write = timed(threads, frames, [&](unsigned t, int n) {
    Image& image = images[t];
    image.firstFrame = n;
    image.source = "frame " + std::to_string(n) + " of " + master;
    writeImage(exportedFileName(dir + "/frame_??????.cbf", n), image);
  });
  uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) bytes += entry.file_size();
  removeFiles(dir);

  ExportOptions options;
  options.first = 1;
  options.last = frames;
  options.output = dir + "/frame_??????.cbf";
  options.threads = threads;
  options.geometry = &geometry;
  options.master = master;
  std::ostringstream summary;
  const auto start = std::chrono::steady_clock::now();
  const ExportResult result = exportFrames(collection, options, summary);
  const double exported = seconds(start);
  removeFiles(dir);

  std::printf("%d frames of %d x %d pixels (%.2f Mpixel), %u threads\n", frames, header.width, header.height,
              megapixels, threads);
  std::printf("read     %8.3f s  %8.1f frames/s\n", read, frames / read);
  std::printf("compress %8.3f s  %8.1f frames/s\n", compress, frames / compress);
  std::printf("write    %8.3f s  %8.1f frames/s  (CBF: %.2f MB a frame)\n", write, frames / write,
              static_cast<double>(bytes) / frames / 1e6);
  std::printf("export   %8.3f s  %8.1f frames/s  %8.1f Mpixel/s\n", exported, frames / exported,
              frames * megapixels / exported);
  std::printf("share of the CBF writing: %.0f %%, of the compression alone: %.0f %% (write or compress / (read + write))\n",
              100 * write / (read + write), 100 * compress / (read + write));
  const int failures = failed.load() + static_cast<int>(result.unreadable + result.unwritable);
  if (failures > 0) std::printf("%d failures\n", failures);
  return failures > 0 ? 1 : 0;
}
