/*
 * Formats the state of a run and writes it straight to a descriptor, past the stream buffers.
 * show() and showFollowing() build the text, and draw() either redraws the bar or writes a line
 * when a further tenth is reached, which tenthsShown_ remembers.
 */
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

// Failures are capped at done before the subtraction, which would otherwise wrap around as the
// counts are unsigned.
std::string Progress::describe(size_t done, size_t failed) const {
  char text[160];
  // The rate counts the frames read: failures come fast.
  std::snprintf(text, sizeof text, "%3u%%  %zu of %zu frames, %zu failed, %.0f frames/s", percent(done), done, total_,
                failed, rate(done - std::min(failed, done)));
  return text;
}

unsigned Progress::percent(size_t done) const {
  // Rounds down, so 199 of 200 shows 99%; a run without frames counts as complete.
  return total_ > 0 ? static_cast<unsigned>(done * 100 / total_) : 100;
}

size_t Progress::filled(size_t done) const {
  return total_ > 0 ? std::min(done, total_) * BAR_WIDTH / total_ : BAR_WIDTH;
}

void Progress::draw(size_t done, size_t written, const std::string& text) {
  if (terminal_) {
    const size_t read = filled(done);
    // Never negative, even if fewer frames are written than read. With 50 of 100 read and 80
    // written, the bar has 15 '#', 9 '=' and 6 '-'.
    const size_t ahead = std::max(filled(written), read) - read;
    const std::string bar =
        std::string(read, '#') + std::string(ahead, '=') + std::string(BAR_WIDTH - read - ahead, '-');
    // The trailing sequence erases what a longer earlier text left on the line.
    write("\r[" + bar + "] " + text + "\033[K");
    return;
  }
  const size_t tenths = total_ > 0 ? done * 10 / total_ : 10;
  // A jump over several tenths writes one line, and a repeated final state none.
  if (tenths > tenthsShown_) {
    tenthsShown_ = tenths;
    write(std::string(command_) + ": " + text + "\n");
  }
}

void Progress::show(size_t done, size_t failed) { draw(done, done, describe(done, failed)); }

void Progress::showFollowing(size_t read, size_t written) {
  char text[160];
  std::snprintf(text, sizeof text, "%3u%%  %zu read, %zu written of %zu frames, %.0f frames/s", percent(read), read,
                written, total_, rate(read));
  draw(read, written, text);
}

void Progress::finish(size_t done, size_t failed) {
  show(done, failed);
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
