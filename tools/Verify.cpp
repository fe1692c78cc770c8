#include "tools/Verify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/OutputCapture.h"
#include "tools/Progress.h"

namespace {

struct Failure {
  int frame;
  int errorFlag;
};

struct Pass {
  std::vector<Failure> failures;  // by frame number
  double seconds = 0;
  size_t threads = 0;  // the threads that ran
};

// Every frame once, on `threads` threads. The plugin's lines go wherever the
// standard error stream leads (the caller collects and drops them).
Pass readEveryFrame(const Collection& collection, unsigned threads, Progress& progress) {
  const int total = collection.header().numberOfFrames;
  std::vector<std::vector<int32_t>> buffers(threads, std::vector<int32_t>(collection.pixelsPerFrame()));
  std::atomic<int64_t> next{1};  // wide enough for every thread to pass the last frame
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  std::mutex mutex;  // guards pass.failures; with `finished`, wakes the progress display at the end
  std::condition_variable finished;
  Pass pass;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  auto work = [&](unsigned t) {
    std::vector<Failure> myFailures;
    for (int64_t frame; (frame = next.fetch_add(1)) <= total;) {
      const int errorFlag = collection.readFrame(static_cast<int>(frame), buffers[t].data());
      if (errorFlag != 0) {
        myFailures.push_back({static_cast<int>(frame), errorFlag});
        failed.fetch_add(1);
      }
      done.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(mutex);
    pass.failures.insert(pass.failures.end(), myFailures.begin(), myFailures.end());
    finished.notify_one();
  };
  for (unsigned t = 0; t < threads; ++t) {
    try {
      workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      if (workers.empty()) throw;  // the threads started do all the work
      break;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return done.load() == static_cast<size_t>(total); })) {
      progress.show(done.load(), failed.load());
    }
  }
  for (std::thread& worker : workers) worker.join();
  pass.threads = workers.size();
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish(done.load(), failed.load());
  std::sort(pass.failures.begin(), pass.failures.end(),
            [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  return pass;
}

// Frame numbers (sorted) written as ranges: "3, 7-9, 12".
std::string frameRanges(const std::vector<int>& frames) {
  std::string text;
  for (size_t i = 0; i < frames.size();) {
    size_t last = i;
    while (last + 1 < frames.size() && frames[last + 1] == frames[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += std::to_string(frames[i]);
    if (last > i) text += "-" + std::to_string(frames[last]);
    i = last + 1;
  }
  return text;
}

}  // namespace

size_t verifyCollection(const Collection& collection, const VerifyOptions& options, std::ostream& out) {
  const Header& header = collection.header();
  const size_t total = static_cast<size_t>(header.numberOfFrames);
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(options.threads, total));
  const bool stderrIsTerminal = isatty(STDERR_FILENO) != 0;
  const bool stdoutIsTerminal = isatty(STDOUT_FILENO) != 0;
  Pass pass;
  {
    // The plugin's lines of the parallel pass would interleave; they are
    // collected again, frame by frame, for the failures listed below.
    OutputCapture errors(STDERR_FILENO);
    const int progressFd = !stderrIsTerminal && stdoutIsTerminal ? STDOUT_FILENO : errors.original();
    Progress progress(progressFd, stderrIsTerminal || stdoutIsTerminal, total);
    pass = readEveryFrame(collection, threads, progress);
  }

  const size_t failed = pass.failures.size();
  std::vector<int> failedFrames;
  for (const Failure& failure : pass.failures) failedFrames.push_back(failure.frame);
  out << "frames read:    " << total - failed << " of " << total << "\n";
  out << "frames failed:  " << failed;
  if (failed > 0) out << " (" << frameRanges(failedFrames) << ")";
  out << "\n";

  const size_t listed = options.listAllFailures ? failed : std::min(failed, FAILURES_LISTED);
  std::vector<int32_t> buffer(collection.pixelsPerFrame());
  for (size_t i = 0; i < listed; ++i) {
    const Failure& failure = pass.failures[i];
    PluginReport report = collection.readFrameCollectingMessages(failure.frame, buffer.data());
    out << "frame " << failure.frame << " (error code " << failure.errorFlag << "):\n";
    if (report.errorFlag == 0) out << "  read correctly when read again\n";
    for (const std::string& line : report.lines) out << "  " << line << "\n";
  }
  if (listed < failed) {
    out << "... " << failed - listed << " more failed frames not listed (--all-errors lists them all)\n";
  }

  char timing[160];
  const double rate = pass.seconds > 0 ? static_cast<double>(total) / pass.seconds : 0.0;
  const double megapixels = rate * static_cast<double>(collection.pixelsPerFrame()) / 1e6;
  std::snprintf(timing, sizeof timing, "time:           %.3f s, %.1f frames/s, %.1f Mpixel/s, %zu %s\n",
                pass.seconds, rate, megapixels, pass.threads, pass.threads == 1 ? "thread" : "threads");
  out << timing;
  return failed;
}
