#include "tools/Verify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "tools/Json.h"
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
Pass readFrames(const PluginCollection& collection, const std::function<int(size_t)>& frameAt, size_t total,
                unsigned threads, const ShowProgress& show) {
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
      const int frame = frameAt(i);
      const int errorFlag = collection.readFrame(frame, buffers[t].data());
      if (errorFlag != 0) {
        myFailures.push_back({frame, errorFlag});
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
Pass followCollection(const PluginCollection& collection, std::vector<int> pending, const VerifyOptions& options,
                      Progress& progress) {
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
        readFrames(collection, [&](size_t i) { return pending[i]; }, pending.size(),
                   static_cast<unsigned>(std::min<size_t>(options.threads, pending.size())),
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

// A run of failed frames with one cause and error code.
struct FailureGroup {
  int first;
  int last;
  int errorFlag;
  FailureCause cause;
  size_t count() const { return static_cast<size_t>(int64_t{last} - first + 1); }
};

// The plugin's last line for a frame, without the prefix the host sees.
std::string lastLineOf(const PluginReport& report) {
  if (report.lines.empty()) return "error code " + std::to_string(report.errorFlag);
  std::string line = report.lines.back();
  const std::string prefix = "TARVIC ERROR: ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

// Consecutive failed frames with the same cause, in frame order. A frame the
// files show nothing wrong for is said by the plugin's own last line.
std::vector<FailureGroup> groupFailures(const PluginCollection& collection, const std::vector<Failure>& failures,
                                        const FrameDiagnosis* diagnosis) {
  std::vector<FailureGroup> groups;
  std::vector<int32_t> buffer(collection.pixelsPerFrame());
  for (const Failure& failure : failures) {
    FailureCause cause = diagnosis ? diagnosis->causeOf(failure.frame) : FailureCause{};
    if (cause.reason.empty()) {
      const PluginReport report = collection.readFrameCollectingMessages(failure.frame, buffer.data());
      cause.reason = report.errorFlag == 0 ? "read correctly when read again" : lastLineOf(report);
    }
    FailureGroup* last = groups.empty() ? nullptr : &groups.back();
    if (last && last->last + 1 == failure.frame && last->cause.file == cause.file &&
        last->cause.reason == cause.reason) {
      last->last = failure.frame;
    } else {
      groups.push_back({failure.frame, failure.frame, failure.errorFlag, cause});
    }
  }
  return groups;
}

std::string rangeText(const FailureGroup& group) {
  const int first = group.first, last = group.last;
  return first == last ? "frame " + std::to_string(first) : "frames " + std::to_string(first) + "-" + std::to_string(last);
}

std::string causeText(const FailureGroup& group) {
  return rangeText(group) + ": " + (group.cause.file.empty() ? "" : group.cause.file + ": ") + group.cause.reason;
}

void writeJson(const Pass& pass, const std::vector<FailureGroup>& groups, int first, int last, size_t read,
               size_t failed, double rate, std::ostream& out) {
  Json json;
  json.beginObject().key("frames").beginObject().key("first").value(first).key("last").value(last);
  json.key("read").value(read).key("failed").value(failed).endObject();
  json.key("failures").beginArray();
  for (const FailureGroup& group : groups) {
    json.beginObject().key("first").value(group.first).key("last").value(group.last);
    json.key("count").value(group.count()).key("file").value(group.cause.file);
    json.key("reason").value(group.cause.reason).key("error_code").value(group.errorFlag);
    json.endObject();
  }
  json.endArray();
  if (!pass.followed.empty()) json.key("followed").value(pass.followed);
  json.key("seconds").value(pass.seconds).key("frames_per_second").value(rate);
  json.key("threads").value(pass.threads).endObject();
  out << json.text();
}

}  // namespace

size_t verifyCollection(const PluginCollection& collection, const VerifyOptions& options, std::ostream& out) {
  const Header& header = collection.header();
  const int first = options.first;
  const int last = options.last > 0 ? options.last : header.numberOfFrames;
  const size_t total = static_cast<size_t>(int64_t{last} - first + 1);
  // Frames in data files not looked for (after a long run of files the
  // master has no link to) fail together, without a read each.
  const int unlinked = options.diagnosis && !options.follow ? options.diagnosis->unlinkedFrom() : 0;
  const int readLast = unlinked == 0 || unlinked > last ? last : std::max(first, unlinked) - 1;
  const size_t toRead = static_cast<size_t>(int64_t{readLast} - first + 1);
  const unsigned threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(options.threads, toRead)));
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
      std::vector<int> frames(total);
      for (size_t i = 0; i < total; ++i) frames[i] = first + static_cast<int>(i);
      pass = followCollection(collection, frames, options, progress);
    } else {
      pass = readFrames(collection, [first](size_t i) { return first + static_cast<int>(i); }, toRead, threads,
                        [&](size_t done, size_t failed) { progress.show(done, failed); });
    }
    progress.finish(total, pass.failures.size() + (total - toRead), pass.seconds);
  }

  std::vector<FailureGroup> groups = groupFailures(collection, pass.failures, options.diagnosis);
  if (toRead < total) {
    std::vector<int32_t> buffer(collection.pixelsPerFrame());
    const int from = readLast + 1;
    const PluginReport report = collection.readFrameCollectingMessages(from, buffer.data());
    groups.push_back({from, last, report.errorFlag, options.diagnosis->unlinkedCause()});
  }
  const size_t failed = pass.failures.size() + (total - toRead);
  const size_t read = total - failed;
  // Only the frames read count: failures come fast.
  const double rate = pass.seconds > 0 ? static_cast<double>(read) / pass.seconds : 0.0;
  if (options.json) {
    writeJson(pass, groups, first, last, read, failed, rate, out);
    return failed;
  }
  out << "frames read:    " << read << " of " << total;
  if (first != 1 || last != header.numberOfFrames) out << " (frames " << first << "-" << last << ")";
  out << "\n";
  out << "frames failed:  " << failed;
  if (failed > 0) {
    // The groups' frames as ranges: "3, 7-9, 12".
    std::string text;
    for (size_t g = 0; g < groups.size();) {
      size_t end = g;
      while (end + 1 < groups.size() && groups[end + 1].first == groups[end].last + 1) ++end;
      if (!text.empty()) text += ", ";
      text += std::to_string(groups[g].first);
      if (groups[end].last > groups[g].first) text += "-" + std::to_string(groups[end].last);
      g = end + 1;
    }
    out << " (" << text << ")";
  }
  out << "\n";
  if (options.follow) out << "followed:       " << pass.followed << "\n";
  for (const FailureGroup& group : groups) out << "  " << causeText(group) << "\n";

  // The plugin's lines: for the first frame of each cause, or with
  // --all-errors for every failed frame.
  std::vector<Failure> listed;
  for (const FailureGroup& group : groups) {
    if (options.listAllFailures) {
      for (int64_t frame = group.first; frame <= group.last; ++frame) {
        listed.push_back({static_cast<int>(frame), group.errorFlag});
      }
    } else if (listed.size() < FAILURES_LISTED) {
      listed.push_back({group.first, group.errorFlag});
    }
  }
  std::vector<int32_t> buffer(collection.pixelsPerFrame());
  for (const Failure& failure : listed) {
    PluginReport report = collection.readFrameCollectingMessages(failure.frame, buffer.data());
    out << "frame " << failure.frame << " (error code " << failure.errorFlag << "):\n";
    if (report.errorFlag == 0) out << "  read correctly when read again\n";
    for (const std::string& line : report.lines) out << "  " << line << "\n";
  }
  if (!options.listAllFailures && groups.size() > listed.size()) {
    out << "... the plugin's lines of " << groups.size() - listed.size()
        << " more causes not listed (--all-errors lists every failed frame's)\n";
  }

  char timing[160];
  const double megapixels = rate * static_cast<double>(collection.pixelsPerFrame()) / 1e6;
  std::snprintf(timing, sizeof timing, "time:           %.3f s, %.1f frames/s read, %.1f Mpixel/s, %zu %s\n",
                pass.seconds, rate, megapixels, pass.threads, pass.threads == 1 ? "thread" : "threads");
  out << timing;
  return failed;
}
