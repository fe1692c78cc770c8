#include "tools/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr size_t BAR_WIDTH = 30;

}  // namespace

Progress::Progress(int fd, bool terminal, size_t total) : fd_(fd), terminal_(terminal), total_(total) {}

std::string Progress::describe(size_t done, size_t failed) const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const unsigned percent = total_ > 0 ? static_cast<unsigned>(done * 100 / total_) : 100;
  char text[160];
  std::snprintf(text, sizeof text, "%3u%%  %zu of %zu frames, %zu failed, %.0f frames/s", percent, done, total_, failed,
                rate);
  return text;
}

void Progress::show(size_t done, size_t failed) {
  if (terminal_) {
    const size_t filled = total_ > 0 ? done * BAR_WIDTH / total_ : BAR_WIDTH;
    const std::string bar = std::string(filled, '#') + std::string(BAR_WIDTH - filled, '-');
    write("\r[" + bar + "] " + describe(done, failed) + "\033[K");
    return;
  }
  const size_t tenths = total_ > 0 ? done * 10 / total_ : 10;
  if (tenths > tenthsShown_) {
    tenthsShown_ = tenths;
    write("verify: " + describe(done, failed) + "\n");
  }
}

void Progress::finish(size_t done, size_t failed) {
  show(done, failed);
  if (terminal_) write("\n");
}

void Progress::write(const std::string& text) const {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n <= 0) return;  // progress is a courtesy: a closed stream ends it quietly
    written += static_cast<size_t>(n);
  }
}
