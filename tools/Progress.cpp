#include "tools/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t BAR_WIDTH = 30;

}  // namespace

Progress::Progress(int fd, bool terminal, size_t total, const char* command)
    : fd_(fd), terminal_(terminal), command_(command), total_(total) {}

double Progress::rate(size_t done) const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
}

std::string Progress::describe(size_t done, size_t failed, double rate) const {
  char text[160];
  std::snprintf(text, sizeof text, "%3u%%  %zu of %zu frames, %zu failed, %.0f frames/s", percent(done), done, total_,
                failed, rate);
  return text;
}

unsigned Progress::percent(size_t done) const {
  // Rounds down, so 199 of 200 shows 99%; a run without frames counts as complete.
  return total_ > 0 ? static_cast<unsigned>(done * 100 / total_) : 100;
}

size_t Progress::filled(size_t done) const {
  return total_ > 0 ? std::min(done, total_) * BAR_WIDTH / total_ : BAR_WIDTH;
}

void Progress::draw(size_t done, size_t written, bool final, const std::function<std::string(size_t)>& text) {
  if (terminal_) {
    const size_t read = filled(done);
    const size_t ahead = std::max(filled(written), read) - read;
    const std::string bar =
        std::string(read, '#') + std::string(ahead, '=') + std::string(BAR_WIDTH - read - ahead, '-');
    write("\r[" + bar + "] " + text(done) + "\033[K");
    return;
  }
  // The last tenth is the final state's, at the summary's rate.
  const size_t tenths = std::min<size_t>(total_ > 0 ? std::min(done, total_) * 10 / total_ : 10, final ? 10 : 9);
  for (; tenthsShown_ < tenths; ++tenthsShown_) {
    const size_t tenth = tenthsShown_ + 1;
    const size_t at = std::min(done, (tenth * total_ + 9) / 10);  // the first count at that tenth
    // With fewer frames than tenths, one line per frame; the last frame's
    // line is the last tenth's.
    if (tenth < 10 && (at == lineShown_ || at >= total_)) continue;
    lineShown_ = at;
    write(std::string(command_) + ": " + text(at) + "\n");
  }
}

void Progress::show(size_t done, size_t failed) {
  // The rate counts the frames read: failures come fast.
  const double now = rate(done - std::min(failed, done));
  draw(done, done, false, [&](size_t at) { return describe(at, std::min(failed, at), now); });
}

void Progress::showFollowing(size_t read, size_t written) {
  const double now = rate(read);
  // Following ends when the frames are read, not when the last is: its lines
  // go to the end.
  draw(read, written, true, [&](size_t at) {
    char text[160];
    std::snprintf(text, sizeof text, "%3u%%  %zu read, %zu written of %zu frames, %.0f frames/s", percent(at), at,
                  written, total_, now);
    return std::string(text);
  });
}

void Progress::finish(size_t done, size_t failed, double seconds) {
  const size_t read = done - std::min(failed, done);
  const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0.0;
  draw(done, done, true, [&](size_t at) { return describe(at, std::min(failed, at), rate); });
  if (terminal_) write("\n");
}

void Progress::write(const std::string& text) const {
  size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, so the rest is tried again.
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n <= 0) return;  // progress is a courtesy: a closed stream ends it quietly
    written += static_cast<size_t>(n);
  }
}
