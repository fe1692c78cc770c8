/*
 * Splits a range of frames into files of up to `sum` frames each and lets a pool of threads read,
 * add up and write them. The workers share one counter, from which each takes its next file, and a
 * list of failures under a mutex. Meanwhile the calling thread redraws the progress until the last
 * worker has ended. Only after the workers are joined are the failures sorted and explained on the
 * standard error stream, followed by the summary on `out`.
 */
#include "tools/Export.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/OutputCapture.h"
#include "tools/PixelSum.h"
#include "tools/Progress.h"
#include "tools/ToolError.h"

namespace {

// Gathered while the threads run and printed afterwards; whether `frame` is 0 decides how it is
// counted and worded.
struct Failure {
  int file;         // the first frame of the file not written
  int frame;        // the frame that cannot be read; 0 when the file cannot be written
  std::string reason;
};

}  // namespace

std::string exportedFileName(const std::string& output, int frame) {
  const size_t at = output.rfind(FRAME_NUMBER_PLACE);
  if (at == std::string::npos) return output;
  char number[16];
  std::snprintf(number, sizeof number, "%06d", frame);
  return output.substr(0, at) + number + output.substr(at + 6);
}

ExportResult exportFrames(const PluginCollection& collection, const ExportOptions& options, std::ostream& out) {
  const Header& header = collection.header();
  // Frame numbers in 64 bits: a range up to the last int frame, and a sum
  // past it, must not overflow.
  const int64_t sum = std::max(1, options.sum);
  // Rounded up, so that a short last file counts: frames 1 to 10 by 4 give (10 - 1 + 4) / 4 = 3
  // files, starting at 1, 5 and 9.
  const size_t files = static_cast<size_t>((int64_t{options.last} - options.first + sum) / sum);
  const unsigned threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(options.threads, files)));
  std::atomic<size_t> next{0}, done{0}, failed{0};
  // Set to the full number before any thread starts, so that 0 can only mean that all of them have
  // ended.
  std::atomic<unsigned> running{threads};
  std::mutex mutex;  // guards failures, and the workers' end
  std::condition_variable ended;  // a worker has ended
  std::vector<Failure> failures;
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    Image image;
    image.width = header.width;
    image.height = header.height;
    image.xPixelSize = header.xPixelSize;
    image.yPixelSize = header.yPixelSize;
    image.geometry = options.geometry;
    image.scale = options.scale;
    std::vector<int32_t> frame(collection.pixelsPerFrame());
    // After MAX_FAILURES files not written no more are tried: a range of
    // frames that are not there ends at once, and its failures stay few.
    for (size_t job; failed.load() < MAX_FAILURES && (job = next.fetch_add(1)) < files;) {
      const int first = static_cast<int>(options.first + static_cast<int64_t>(job) * sum);
      // The last file may hold fewer frames than `sum`: with frames 1 to 10 by 4 it holds 9 and
      // 10.
      const int last = static_cast<int>(std::min<int64_t>(options.last, first + sum - 1));
      image.firstFrame = first;
      image.frames = last - first + 1;
      image.source = (image.frames == 1 ? "frame " + std::to_string(first)
                                        : "frames " + std::to_string(first) + "-" + std::to_string(last) + " added") +
                     " of " + options.master;
      std::string reason;
      int unreadable = 0;
      const bool adding = image.frames > 1;
      FrameSum total(adding ? frame.size() : 0);
      image.pixels.resize(frame.size());
      // Stops at the first frame that cannot be read, as a sum lacking a frame is not written. `n`
      // has 64 bits so that stepping past the highest int ends the loop.
      for (int64_t n = first; n <= last && reason.empty(); ++n) {
        // Workers call this at the same time on the one collection, each with buffers of its own.
        // A single frame is read straight into the image, without the detour through the sum.
        const int errorFlag = collection.readFrame(static_cast<int>(n), adding ? frame.data() : image.pixels.data());
        if (errorFlag != 0) {
          unreadable = static_cast<int>(n);
          reason = "(error code " + std::to_string(errorFlag) + ")";
        } else if (adding) {
          total.add(frame.data());
        }
      }
      if (adding) image.pixels = total.pixels();
      if (reason.empty()) {
        try {
          writeImage(exportedFileName(options.output, first), image);
        } catch (const ToolError& error) {
          // `unreadable` is still 0 here, which marks the failure as one of writing.
          reason = error.what();
        }
      }
      if (!reason.empty()) {
        failed.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back({first, unreadable, reason});
      }
      // Counts every file tried, failed ones too; the number written is found later by taking the
      // failures away.
      done.fetch_add(1);
    }
    {
      // Lowered under the mutex, or the change and its notification could fall between the waiting
      // thread's check and its sleep, and be noticed only at the next timeout.
      std::lock_guard<std::mutex> lock(mutex);
      running.fetch_sub(1);
    }
    ended.notify_all();
  };
  double seconds = 0;  // of the whole run, for the progress's last line and the summary
  {
    // The plugin's lines of many threads would interleave; a failed frame
    // is named below instead.
    OutputCapture errors(STDERR_FILENO);
    const bool terminal = isatty(errors.original()) != 0;
    Progress progress(errors.original(), terminal, files, "export");
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    // The progress ten times a second, and the run's end at once.
    while (true) {
      progress.show(done.load(), failed.load());
      // Taken after the progress is drawn, so that drawing does not hold up a worker recording a
      // failure.
      std::unique_lock<std::mutex> lock(mutex);
      if (ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return running.load() == 0; })) break;
    }
    // Once all are joined, `failures` can be read without the mutex.
    for (std::thread& worker : workers) worker.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish(done.load(), failed.load(), seconds);
  }
  // Threads finish in any order; sorting gives the messages in frame order.
  std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.file < b.file; });
  ExportResult result;
  bool linesShown = false;
  for (const Failure& failure : failures) {
    if (failure.frame == 0) {
      ++result.unwritable;
      std::cerr << "tarvic: " << failure.reason << "\n";
      continue;
    }
    ++result.unreadable;
    // The plugin's lines were captured during the run, so the first unreadable frame is read once
    // more to collect them. Doing so for one frame keeps a long list of failures legible.
    if (!linesShown) {
      std::vector<int32_t> pixels(collection.pixelsPerFrame());
      for (const std::string& line : collection.readFrameCollectingMessages(failure.frame, pixels.data()).lines) {
        std::cerr << line << "\n";
      }
      linesShown = true;
    }
    const FailureCause cause = options.diagnosis ? options.diagnosis->causeOf(failure.frame) : FailureCause{};
    std::cerr << "tarvic: frame " << failure.frame << " cannot be read";
    if (!cause.reason.empty()) std::cerr << ": " << (cause.file.empty() ? "" : cause.file + ": ") << cause.reason;
    std::cerr << " " << failure.reason;
    if (files > 1) std::cerr << ": " << exportedFileName(options.output, failure.file) << " not written";
    std::cerr << "\n";
  }
  const size_t written = done.load() - failures.size();
  // Files are left untried only when the limit on failures stopped the workers.
  if (done.load() < files) {
    std::cerr << "tarvic: export stopped after " << MAX_FAILURES << " files not written; " << files - done.load()
              << " of the " << files << " files not tried\n";
  }
  char rate[96];
  std::snprintf(rate, sizeof rate, " in %.3f s, %.1f files/s, %u %s", seconds,
                seconds > 0 ? static_cast<double>(written) / seconds : 0.0, threads, threads == 1 ? "thread" : "threads");
  // The failure's own message has said it all; a run of several files gets its summary even when
  // none was written.
  if (files == 1 && written == 0) return result;
  if (files == 1) {
    // The size written: a picture's after its bins.
    const bool picture = imageFormatOf(options.output) == ImageFormat::Png;
    const int bin = picture ? std::max(1, options.scale.bin) : 1;
    // Rounded up because partial bins at the edges count: 5 x 3 pixels with a bin of 2 make 3 x 2.
    const int width = (header.width + bin - 1) / bin, height = (header.height + bin - 1) / bin;
    out << "wrote " << (sum == 1 ? "frame " + std::to_string(options.first)
                                 : "frames " + std::to_string(options.first) + "-" + std::to_string(options.last) + " added")
        << " (" << width << " x " << height << ") to " << exportedFileName(options.output, options.first)
        << "\n";
  } else {
    out << "wrote " << written << " of " << files << " files, " << exportedFileName(options.output, options.first)
        << " to " << exportedFileName(options.output, static_cast<int>(options.first + static_cast<int64_t>(files - 1) * sum)) << rate
        << "\n";
  }
  return result;
}
