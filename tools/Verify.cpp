#include "tools/Verify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/OutputCapture.h"
#include "tools/Progress.h"

namespace {

// How long following waits before it looks for new frames again.
constexpr std::chrono::milliseconds FOLLOW_POLL{50};

struct Failure {
  int frame;
  int errorFlag;
};

struct Pass {
  std::vector<Failure> failures;  // by frame number
  double seconds = 0;
  size_t threads = 0;  // the threads that ran
  std::string followed;  // with --follow: how following ended
};

using ShowProgress = std::function<void(size_t done, size_t failed)>;

// The frames `frames` once each, on `threads` threads, showing the progress
// now and then. The plugin's lines go wherever the standard error stream
// leads (the caller collects and drops them).
Pass readFrames(const PluginCollection& collection, const std::vector<int>& frames, unsigned threads,
                const ShowProgress& show) {
  const size_t total = frames.size();
  std::vector<std::vector<int32_t>> buffers(threads, std::vector<int32_t>(collection.pixelsPerFrame()));
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  std::mutex mutex;  // guards pass.failures; with `finished`, wakes the progress display at the end
  std::condition_variable finished;
  Pass pass;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  auto work = [&](unsigned t) {
    std::vector<Failure> myFailures;
    for (size_t i; (i = next.fetch_add(1)) < total;) {
      const int errorFlag = collection.readFrame(frames[i], buffers[t].data());
      if (errorFlag != 0) {
        myFailures.push_back({frames[i], errorFlag});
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
                              [&] { return done.load() == total; })) {
      show(done.load(), failed.load());
    }
  }
  for (std::thread& worker : workers) worker.join();
  pass.threads = workers.size();
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(pass.failures.begin(), pass.failures.end(),
            [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  return pass;
}

std::vector<int> framesOf(const std::vector<Failure>& failures) {
  std::vector<int> frames;
  for (const Failure& failure : failures) frames.push_back(failure.frame);
  return frames;
}

// Reads the frames as the writer flushes them: every frame not read yet, again
// and again, a moment apart, until all are read, or the writer has finished
// and a pass after that has read what it could, or neither a frame was read
// nor one written for `timeout` seconds.
Pass followCollection(const PluginCollection& collection, const VerifyOptions& options, Progress& progress) {
  const size_t total = static_cast<size_t>(collection.header().numberOfFrames);
  std::vector<int> pending(total);
  for (size_t i = 0; i < total; ++i) pending[i] = static_cast<int>(i + 1);
  const auto start = std::chrono::steady_clock::now();
  auto lastChange = start;
  size_t read = 0;
  size_t lastWritten = 0;
  Pass pass;
  while (true) {
    const WritingState state = options.follow();
    if (state.framesWritten != lastWritten) lastChange = std::chrono::steady_clock::now();
    lastWritten = state.framesWritten;
    const Pass round =
        readFrames(collection, pending, static_cast<unsigned>(std::min<size_t>(options.threads, pending.size())),
                   [&](size_t done, size_t failed) { progress.showFollowing(read + done - failed, lastWritten); });
    pass.threads = std::max(pass.threads, round.threads);
    pass.failures = round.failures;
    const size_t newlyRead = pending.size() - round.failures.size();
    read += newlyRead;
    pending = framesOf(round.failures);
    const auto now = std::chrono::steady_clock::now();
    if (newlyRead > 0) lastChange = now;
    progress.showFollowing(read, std::max(read, lastWritten));
    if (pending.empty()) {
      pass.followed = "every frame read";
    } else if (state.finished) {
      pass.followed = "the writer has finished; the frames that failed are not written or cannot be read";
    } else if (std::chrono::duration<double>(now - lastChange).count() >= options.timeoutSeconds) {
      char text[120];
      std::snprintf(text, sizeof text, "stopped: no frame read or written for %g s", options.timeoutSeconds);
      pass.followed = text;
    } else {
      std::this_thread::sleep_for(FOLLOW_POLL);
      continue;
    }
    break;
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

size_t verifyCollection(const PluginCollection& collection, const VerifyOptions& options, std::ostream& out) {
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
    if (options.follow) {
      pass = followCollection(collection, options, progress);
    } else {
      std::vector<int> frames(total);
      for (size_t i = 0; i < total; ++i) frames[i] = static_cast<int>(i + 1);
      pass = readFrames(collection, frames, threads, [&](size_t done, size_t failed) { progress.show(done, failed); });
    }
    progress.finish(total, pass.failures.size());
  }

  const size_t failed = pass.failures.size();
  out << "frames read:    " << total - failed << " of " << total << "\n";
  out << "frames failed:  " << failed;
  if (failed > 0) out << " (" << frameRanges(framesOf(pass.failures)) << ")";
  out << "\n";
  if (options.follow) out << "followed:       " << pass.followed << "\n";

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
