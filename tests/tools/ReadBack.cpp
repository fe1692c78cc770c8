/*
 * Decodes a TIFF, CBF or PNG file with libtiff, CBFlib or libpng and returns its pixels with the
 * storage properties a test may want to check. Each reader is independent: it opens the file,
 * notes how the pixels are stored, sizes the buffer from that, decodes into it and releases the
 * library's handle. Failures become std::runtime_error.
 */
#include "tools/ReadBack.h"

#include <cbf.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <stdexcept>

TiffImage readTiff(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) throw std::runtime_error("libtiff cannot open " + path);
  TiffImage image;
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  // The defaulted getter fills in the standard's value for an absent tag, so the check below never
  // sees an unset field.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &image.bitsPerSample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &image.samplesPerPixel);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &image.sampleFormat);
  image.width = width;
  image.height = height;
  // TIFFReadScanline writes a whole scanline into the buffer unasked, so a scanline must be
  // exactly width * 4 bytes or rows would overlap.
  if (image.bitsPerSample != 32 || image.samplesPerPixel != 1 ||
      static_cast<size_t>(TIFFScanlineSize(tiff)) != width * sizeof(int32_t)) {
    TIFFClose(tiff);
    throw std::runtime_error(path + " does not hold one 32-bit sample per pixel");
  }
  image.pixels.resize(image.width * image.height);
  for (uint32_t row = 0; row < height; ++row) {
    if (TIFFReadScanline(tiff, image.pixels.data() + row * image.width, row, 0) < 0) {
      TIFFClose(tiff);
      throw std::runtime_error("libtiff cannot read row " + std::to_string(row) + " of " + path);
    }
  }
  TIFFClose(tiff);
  return image;
}

CbfImage readCbf(const std::string& path) {
  cbf_handle cbf = nullptr;
  if (cbf_make_handle(&cbf) != 0) throw std::runtime_error("CBFlib cannot start");
  CbfImage image;
  // Frees the handle before throwing, so it must not be called after the final cbf_free_handle.
  auto check = [&](int status, const char* step) {
    if (status != 0) {
      cbf_free_handle(cbf);
      throw std::runtime_error("CBFlib cannot " + std::string(step) + " of " + path + " (error " +
                               std::to_string(status) + ")");
    }
  };
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) check(-1, "open");
  check(cbf_read_file(cbf, file, MSG_DIGEST), "read");  // CBFlib closes the file
  check(cbf_find_category(cbf, "array_data"), "find array_data");
  const char* contents = nullptr;
  // The header text is optional: without it headerContents stays empty. It is copied before the
  // handle is freed.
  if (cbf_find_column(cbf, "header_contents") == 0 && cbf_get_value(cbf, &contents) == 0 && contents) {
    image.headerContents = contents;
  }
  check(cbf_find_column(cbf, "data"), "find the data");
  int id = 0, elunsigned = 0, minimum = 0, maximum = 0;
  size_t count = 0, fast = 0, mid = 0, slow = 0, padding = 0;
  const char* byteOrder = nullptr;
  check(cbf_get_integerarrayparameters_wdims_fs(cbf, &image.compression, &id, &image.elementSize,
                                                &image.elementsSigned, &elunsigned, &count, &minimum, &maximum,
                                                &byteOrder, &fast, &mid, &slow, &padding),
        "read the array parameters");
  image.width = fast;
  image.height = mid;
  image.pixels.resize(count);
  size_t read = 0;
  // Values are asked for as signed 32-bit integers whatever the stored size, which elementSize
  // keeps.
  check(cbf_get_integerarray(cbf, &id, image.pixels.data(), sizeof(int32_t), 1, count, &read), "decompress the array");
  cbf_free_handle(cbf);
  if (read != count) throw std::runtime_error("CBFlib read " + std::to_string(read) + " of " + std::to_string(count));
  return image;
}

PngImage readPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) throw std::runtime_error("libpng: " + std::string(png.message));
  PngImage image;
  image.width = png.width;
  image.height = png.height;
  // Colour and depth are taken before format is overwritten with the one wanted for decoding.
  // Depths below 8 bits report 8.
  image.colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  image.bitDepth = (png.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
  png.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on format, so it comes after RGB is set: width * height * 3 bytes.
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    png_image_free(&png);
    throw std::runtime_error("libpng: " + std::string(png.message));
  }
  return image;
}
