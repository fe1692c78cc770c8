#pragma once
// Sends what the process writes to one of its standard descriptors (1 or 2)
// into a temporary file for as long as the capture runs, and hands it back.
// The plugin writes its messages straight to the standard streams; this is how
// the command collects them. Descriptors are process-wide: one capture of a
// descriptor at a time.

#include <string>
#include <vector>

class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // A descriptor that still leads where `fd` led before the capture began.
  int original() const { return saved_; }
  // Ends the capture and returns the lines written, without their line ends
  // (a last line without one counts too). Later calls return nothing.
  std::vector<std::string> finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// The lines of `text`, without their line ends.
std::vector<std::string> splitLines(const std::string& text);
