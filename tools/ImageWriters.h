#pragma once
// One frame, as the plugin delivers it to the host, written as a picture (PNG)
// or as data for other programs (CBF, TIFF).

#include <cstdint>
#include <string>
#include <vector>

struct Image {
  int width = 0;
  int height = 0;
  std::vector<int32_t> pixels;  // row by row, exactly as plugin_get_data delivers them
  float xPixelSize = 0;         // as the master file stores them (metres in detector files)
  float yPixelSize = 0;
  std::string source;  // where the frame comes from, for the CBF header
};

enum class ImageFormat { Png, Cbf, Tiff };

// The format named by a file name's ending: .png, .cbf, .tif or .tiff, in any
// case. Throws ToolError (EXIT_USAGE) for any other name.
ImageFormat imageFormatOf(const std::string& fileName);

// Writes `image` in the format of the file name's ending. Throws ToolError
// (EXIT_ENVIRONMENT) when the file cannot be written; no partial file is left.
void writeImage(const std::string& fileName, const Image& image);

// The picture's colours: counts on a logarithmic grey scale, from white for 0
// to black for the frame's highest count, and the pixels the plugin marks in
// colour.
struct Rgb {
  uint8_t red, green, blue;
};
constexpr Rgb PNG_MARKED_MINUS_1{40, 110, 230};  // -1: gaps between modules, bad or overloaded pixels
constexpr Rgb PNG_MARKED_MINUS_2{230, 30, 30};   // -2: pixels the mask marks as dead, noisy or unreliable
