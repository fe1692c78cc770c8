#pragma once
// One frame, as the plugin delivers it to the host, written as a picture (PNG)
// or as data for other programs (CBF, TIFF).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/Geometry.h"

// How a picture shows counts: from white for 0 to black for `max` and above,
// on a logarithmic scale (log(1 + count) / log(1 + max)) or a linear one.
// How a picture shows counts: linear (or logarithmic) from white at 0 to
// black at `max` and above.
struct PictureScale {
  // Without one: the PICTURE_PERCENTILE-th percentile of the unmasked pixels
  // (of the binned picture), at least PICTURE_LEAST_MAX, so that the spots of
  // a frame stand out black on a light background, as the field's viewers
  // show a frame, and a nearly empty frame is not all noise.
  std::optional<double> max;
  bool logarithmic = false;
  int bin = 1;  // each picture pixel adds up bin x bin frame pixels
};
constexpr double PICTURE_PERCENTILE = 99.5;
constexpr double PICTURE_LEAST_MAX = 20;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<int32_t> pixels;  // row by row, exactly as plugin_get_data delivers them
  float xPixelSize = 0;         // as the master file stores them (metres in detector files)
  float yPixelSize = 0;
  std::string source;  // where the frame comes from, for the CBF header
  // For the CBF header: the geometry, and which frames the image holds
  // (`frames` of them added up, from `firstFrame`), which give its start angle,
  // angle increment and exposure time.
  const Geometry* geometry = nullptr;
  int firstFrame = 1;
  int frames = 1;
  PictureScale scale;  // for PNG
};

enum class ImageFormat { Png, Cbf, Tiff };

// The format named by a file name's ending: .png, .cbf, .tif or .tiff, in any
// case. Throws ToolError (EXIT_USAGE) for any other name.
ImageFormat imageFormatOf(const std::string& fileName);

// Writes `image` in the format of the file name's ending, as an OutputFile:
// whole into a temporary file beside it, then renamed into place (a symbolic
// link replaced, not written through; a pipe or device written in place).
// Throws ToolError (EXIT_ENVIRONMENT) when the file cannot be written; then
// nothing but the temporary file was made, and it is gone.
void writeImage(const std::string& fileName, const Image& image);

// The picture's colours: counts on a logarithmic grey scale, from white for 0
// to black for the frame's highest count, and the pixels the plugin marks in
// colour.
struct Rgb {
  uint8_t red, green, blue;
};
// The colours of the viewer's page (tools/page/view.js) too.
constexpr Rgb PNG_MARKED_MINUS_1{0, 90, 255};  // -1: masked or invalid (gaps between modules, no valid count)
constexpr Rgb PNG_MARKED_MINUS_2{230, 0, 0};   // -2: pixels the mask marks as dead, noisy or unreliable
