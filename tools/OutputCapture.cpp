/*
 * Points a descriptor at a temporary file and keeps a duplicate of its old target, so that
 * finish() can restore it and read back what was written. The destructor calls finish() too; a
 * negative file_ marks a capture that has ended.
 */
#include "tools/OutputCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/ToolError.h"

namespace {

void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder && *folder ? folder : "/tmp") + "/tarvic-output-XXXXXX";
  file_ = mkstemp(name.data());
  if (file_ < 0) throw ToolError(EXIT_ENVIRONMENT, "cannot create a temporary file to collect the plugin's messages");
  // The open descriptor keeps the file alive, so no name is left behind.
  unlink(name.c_str());
  // Text buffered earlier must reach the old target, or it would land in the capture.
  flushStreams();
  saved_ = dup(fd_);
  if (saved_ < 0 || dup2(file_, fd_) < 0) {
    if (saved_ >= 0) close(saved_);
    close(file_);
    throw ToolError(EXIT_ENVIRONMENT, "cannot redirect the plugin's messages");
  }
}

OutputCapture::~OutputCapture() { finish(); }

std::vector<std::string> OutputCapture::finish() {
  if (file_ < 0) return {};
  flushStreams();
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  std::string text;
  char block[4096];
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, block, sizeof block)) > 0;) text.append(block, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return splitLines(text);
}

// An empty line in the middle is kept, a final line end adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
