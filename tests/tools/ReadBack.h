#pragma once
// Files written by the command, read back through their own libraries.

#include <cstdint>
#include <string>
#include <vector>

struct IntegerImage {
  size_t width = 0;
  size_t height = 0;
  std::vector<int32_t> pixels;
};

struct TiffImage : IntegerImage {
  uint16_t bitsPerSample = 0;
  uint16_t samplesPerPixel = 0;
  uint16_t sampleFormat = 0;
};
// Throws std::runtime_error when libtiff cannot read it as 32-bit samples.
TiffImage readTiff(const std::string& path);

struct CbfImage : IntegerImage {
  unsigned int compression = 0;
  size_t elementSize = 0;
  int elementsSigned = 0;
  std::string headerContents;
};
// Throws std::runtime_error when CBFlib cannot read it (the MD5 digest is checked).
CbfImage readCbf(const std::string& path);

struct PngImage {
  size_t width = 0;
  size_t height = 0;
  int bitDepth = 0;
  bool colour = false;
  std::vector<uint8_t> rgb;  // three bytes a pixel, row by row
};
// Throws std::runtime_error when libpng cannot read it.
PngImage readPng(const std::string& path);
