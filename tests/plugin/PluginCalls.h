#pragma once
// Calls into the plugin as the host makes them, with what each call wrote to
// standard output and standard error captured line by line.

#include <functional>
#include <string>
#include <vector>

#include "support/plugin_library.h"

// The plugin under test, loaded once per process.
PluginLibrary& plugin();

// The lines a call wrote, in order. A last line that the call did not end
// with an end of line carries the suffix "<no end of line>".
struct Output {
  std::vector<std::string> out;
  std::vector<std::string> err;
};
Output captureOutput(const std::function<void()>& call);

// The results every entry point shares. Each call checks on its own that the
// first five elements of the information array hold 1, 0, 5, 3, -1 and that
// the elements after them are left alone, so every test checks that too.
struct CallResult {
  int errorFlag = 1;
  Output output;
};

struct Header {
  int width = -7;
  int height = -7;
  int bytesPerPixel = -7;
  float xPixelSize = -7;
  float yPixelSize = -7;
  int numberOfFrames = -7;
};

// The line the dataset layer writes for a path it cannot resolve; its text
// after this prefix is the resolver's.
const std::string RESOLVE_LINE = "exception during path resolve: *";
const std::string NO_SUCH_FILE_LINE = "TARVIC ERROR: OPENING FILE RETURNED ERROR CODE: 2";

// Expects the lines `actual` to be `expected`, where an expected line ending
// in '*' stands for any line that starts with the text before it.
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

// A value plugin_get_data never writes; frames are read into arrays filled with it.
constexpr int UNTOUCHED = -77777;

CallResult openFile(const char* path);
inline CallResult openFile(const std::string& path) { return openFile(path.c_str()); }
CallResult getHeader(Header* header);
// Reads a frame into `frame` (which must have room for it), passing null
// pointers for the two ignored arguments.
CallResult getData(int frameNumber, std::vector<int>& frame);
Output closeFile();
