/*
 * Calls the plugin's entry points for the tests and returns what each call printed, split into
 * lines, with its error flag where it has one. The calls that take an information array go through
 * call(), which checks that array afterwards; closing has none and goes straight to
 * captureOutput(). That function points descriptors 1 and 2 at temporary files while the call
 * runs, so output is caught whichever library wrote it. All calls share the one library object
 * held by plugin().
 */
#include "plugin/PluginCalls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

// Text after the last newline is kept with a marker, so a missing line end makes a comparison
// fail: "a\nb" gives "a" and "b<no end of line>". An empty file gives no lines.
std::vector<std::string> readLines(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, read);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no end of line>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

constexpr int INFO_LENGTH = 8;

// Runs one entry point with an information array longer than the five
// elements the plugin writes.
CallResult call(const std::function<void(int* info, int* errorFlag)>& entry) {
  std::vector<int> info(INFO_LENGTH, 99);
  CallResult result;
  result.output = captureOutput([&] { entry(info.data(), &result.errorFlag); });
  // The last three elements must still hold the filler 99, which shows a write past the fifth. A
  // mismatch is recorded, but the result is still returned.
  EXPECT_EQ(info, (std::vector<int>{1, 0, 5, 3, -1, 99, 99, 99})) << "the information array after the call";
  return result;
}

}  // namespace

PluginLibrary& plugin() {
  // Loaded at the first call and kept until the program ends.
  static PluginLibrary library(TARVIC_PLUGIN_PATH);
  return library;
}

Output captureOutput(const std::function<void()>& call) {
  // Text still buffered from before would otherwise land in the capture files.
  flushAll();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) throw std::runtime_error("cannot create the capture files");
  int savedOut = dup(1);
  int savedErr = dup(2);
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  call();
  // Must come before the descriptors are restored, or buffered output of the call would go to the
  // real streams and be missing from the result.
  flushAll();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  Output output{readLines(out), readLines(err)};
  std::fclose(out);
  std::fclose(err);
  return output;
}

CallResult openFile(const char* path) {
  return call([&](int* info, int* errorFlag) { plugin().open(path, info, errorFlag); });
}

CallResult getHeader(Header* header) {
  return call([&](int* info, int* errorFlag) {
    plugin().getHeader(&header->width, &header->height, &header->bytesPerPixel, &header->xPixelSize,
                       &header->yPixelSize, &header->numberOfFrames, info, errorFlag);
  });
}

// The caller must size frame for the whole image beforehand, as only its address is passed on.
CallResult getData(int frameNumber, std::vector<int>& frame) {
  return call([&](int* info, int* errorFlag) {
    plugin().getData(&frameNumber, nullptr, nullptr, frame.data(), info, errorFlag);
  });
}

Output closeFile() {
  return captureOutput([] { plugin().close(); });
}

void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& want = expected[i];
    // A trailing '*' asks for a matching beginning only: "error*" accepts "error 5", and "*" alone
    // accepts any line. The equal sizes checked first keep expected[i] in range.
    same = !want.empty() && want.back() == '*' ? actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0
                                               : actual[i] == want;
  }
  EXPECT_TRUE(same) << "standard error:\n  " << ::testing::PrintToString(actual) << "\nexpected:\n  "
                    << ::testing::PrintToString(expected);
}
