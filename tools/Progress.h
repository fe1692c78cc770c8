#pragma once
// How far a run over many frames has come: on a terminal, a bar redrawn in
// place; elsewhere (a log file, a pipe), a plain line at every tenth of the way
// (one per frame for fewer than ten), also for tenths passed between two looks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

class Progress {
 public:
  // Writes to the descriptor `fd`; `terminal` chooses the bar; the plain
  // lines start with `command` and a colon.
  Progress(int fd, bool terminal, size_t total, const char* command = "verify");

  // The current state; called now and then from one thread.
  void show(size_t done, size_t failed);
  // While a collection is still written: the frames read and those written
  // so far. The bar shows the frames read as '#', those written but not yet
  // read as '='; the plain lines come at every tenth of the frames read.
  void showFollowing(size_t read, size_t written);
  // The final state, at the rate of the run's summary (`seconds` for the
  // frames read): completes the plain lines or ends the bar's line.
  void finish(size_t done, size_t failed, double seconds);

 private:
  std::string describe(size_t done, size_t failed, double rate) const;
  double rate(size_t done) const;
  unsigned percent(size_t done) const;
  size_t filled(size_t done) const;  // bar characters for `done` frames
  // The bar for `done` (and `written`), or the plain lines of the tenths
  // passed up to `done` (up to the last one only when `final`); `text` gives
  // the line of a number of frames done.
  void draw(size_t done, size_t written, bool final, const std::function<std::string(size_t)>& text);
  void write(const std::string& text) const;

  int fd_;
  bool terminal_;
  const char* command_;
  size_t total_;
  size_t tenthsShown_ = 0;
  size_t lineShown_ = 0;  // the frames done of the last plain line
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
