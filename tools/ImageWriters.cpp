/*
 * Turns one frame into PNG, CBF or TIFF, chosen by the file name's ending. Control enters at
 * writeImage, which settles the format, opens an OutputFile, hands it to one writer and commits it
 * only if that writer returns. Each writer works on a duplicate of the output's descriptor, so
 * closing its library's file leaves the output itself open. The PNG path bins the pixels, picks a
 * scale and maps counts to colours, while CBF and TIFF store the 32-bit pixels unchanged. Library
 * failures of all three kinds end as a ToolError built by cannotWrite.
 */
#include "tools/ImageWriters.h"

#include <cbf.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/CheckedOutput.h"
#include "tools/PixelSum.h"
#include "tools/ToolError.h"

namespace {

std::string lowerCase(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a file name may hold bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool endsWith(const std::string& text, const std::string& ending) {
  // The strict comparison keeps the subtraction from wrapping and refuses a name that is nothing
  // but the ending: ".png" has 4 characters, not more than 4, so it names no format.
  return text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

ToolError cannotWrite(const std::string& fileName, const std::string& reason) {
  return ToolError(EXIT_ENVIRONMENT, "cannot write " + fileName + ": " + reason);
}

// Discards fclose's result, so it serves the paths that already fail; a writer that must know its
// data got out releases the stream and checks the closing itself.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The output's temporary file as a stream of its own, from its start.
File openStream(const OutputFile& output, const char* mode) {
  // The duplicate shares its file offset with the output's descriptor, hence the seek to 0:
  // without it, reading a CBF back would begin where the writing ended. fdopen truncates nothing,
  // even with "wb".
  const int fd = dup(output.descriptor());
  File file(fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, mode) : nullptr);
  if (!file) {
    // Saved first, since close may overwrite errno. The descriptor is closed by hand because no
    // stream took it over.
    const int error = errno;
    if (fd >= 0) close(fd);
    throw cannotWrite(output.path(), std::strerror(error));
  }
  return file;
}

// --- PNG -------------------------------------------------------------------

// The picture's pixels: each the sum of its bin x bin block.
std::vector<int32_t> binned(const Image& image, int& width, int& height) {
  // A bin of 0 or less counts as 1, which keeps the divisions below valid.
  const int bin = std::max(1, image.scale.bin);
  // Rounded up so that no pixel is dropped: 1030 columns with a bin of 4 give (1030 + 3) / 4 =
  // 258, the last one summing only 2 columns.
  width = (image.width + bin - 1) / bin;
  height = (image.height + bin - 1) / bin;
  if (bin == 1) return image.pixels;
  std::vector<PixelSum> sums(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // With 5 columns and a bin of 2 the picture is 3 wide, and the pixel at x = 4, y = 3 goes to
      // block 1 * 3 + 2 = 5.
      const size_t at = static_cast<size_t>(y / bin) * static_cast<size_t>(width) + static_cast<size_t>(x / bin);
      sums[at].add(image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)]);
    }
  }
  std::vector<int32_t> values(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) values[i] = sums[i].value();
  return values;
}

// The count shown black: the percentile of the pixels not marked, at least
// PICTURE_LEAST_MAX.
double automaticMax(const std::vector<int32_t>& values) {
  std::vector<int32_t> measured;
  for (int32_t value : values) {
    if (!isMark(value)) measured.push_back(value);
  }
  // A frame with every pixel marked stops here; below, size() - 1 would wrap and there would be no
  // element to take.
  if (measured.empty()) return PICTURE_LEAST_MAX;
  // An index into the sorted order: of 1000 values it is 995, so at most four values are higher
  // and a few very bright pixels cannot wash out the rest.
  const size_t at = std::min(measured.size() - 1,
                             static_cast<size_t>(PICTURE_PERCENTILE / 100.0 * static_cast<double>(measured.size())));
  // Puts just this one element in its sorted place, which costs less than a full sort; the
  // reordering touches only the local copy.
  std::nth_element(measured.begin(), measured.begin() + static_cast<ptrdiff_t>(at), measured.end());
  return std::max(PICTURE_LEAST_MAX, static_cast<double>(measured[at]));
}

// The picture as 8-bit RGB, row by row, of `width` x `height` pixels.
std::vector<png_byte> picture(const Image& image, int& width, int& height) {
  const std::vector<int32_t> values = binned(image, width, height);
  // The floor keeps a given maximum of 0 or less from dividing by zero or taking an invalid
  // logarithm; with 0, each count from 1 up is black. The automatic maximum comes from the binned
  // values, so it grows with the bin.
  const double max = image.scale.max ? std::max(*image.scale.max, 1e-9) : automaticMax(values);
  const bool linear = !image.scale.logarithmic;
  const double logOfMax = std::log1p(max);
  std::vector<png_byte> rgb(values.size() * 3);
  png_byte* out = rgb.data();
  for (int32_t value : values) {
    Rgb colour;
    // The two marks are tested before the negative values are raised to 0, or they would come out
    // white like an empty pixel.
    if (value == -2) {
      colour = PNG_MARKED_MINUS_2;
    } else if (value == -1) {
      colour = PNG_MARKED_MINUS_1;
    } else {
      const double count = std::max(0.0, static_cast<double>(value));  // a negative count is white
      // For a maximum of 20, a count of 5 gives level 0.25 and grey 191 on the linear scale, but
      // about 0.589 and grey 105 on the logarithmic one, which brings out weak counts.
      const double level = std::min(1.0, linear ? count / max : std::log1p(count) / logOfMax);
      auto grey = static_cast<uint8_t>(std::lround(255.0 * (1.0 - level)));
      colour = Rgb{grey, grey, grey};
    }
    *out++ = colour.red;
    *out++ = colour.green;
    *out++ = colour.blue;
  }
  return rgb;
}

// libpng requires that its error handler does not return. The message goes into writePng's string,
// which outlives the jump back to the setjmp in writePngRows.
void pngError(png_structp png, png_const_charp message) {
  auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
  *reason = message;
  png_longjmp(png, 1);
}

// An empty handler rather than a null one, for which libpng would print its warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

// Runs libpng's writing calls; kept apart from anything with a destructor, as
// libpng leaves through longjmp on an error.
bool writePngRows(png_structp png, png_infop info, FILE* file, int width, int height, const png_byte* rgb) {
  // Returns 0 when first called, and nonzero when pngError jumps back here. The jump target is
  // valid only while this function runs, so the writing calls must stay inside it.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  for (int row = 0; row < height; ++row) png_write_row(png, rgb + static_cast<size_t>(row) * rowBytes);
  png_write_end(png, nullptr);
  return true;
}

void writePng(const OutputFile& output, const Image& image) {
  const std::string& fileName = output.path();
  int width = 0, height = 0;
  const std::vector<png_byte> rgb = picture(image, width, height);
  File file = openStream(output, "wb");
  std::string reason;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, pngError, pngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // When either structure could not be made, nothing is written and `reason` may be empty, which
  // the general message below covers.
  bool written = info != nullptr && writePngRows(png, info, file.get(), width, height, rgb.data());
  // Runs before the throw so that both structures are freed on success and failure alike.
  png_destroy_write_struct(&png, &info);
  if (!written) throw cannotWrite(fileName, reason.empty() ? "libpng failed" : reason);
  // The last buffered bytes are flushed here, so a full disk may show only now. The release
  // prevents a second close by the deleter.
  if (std::fclose(file.release()) != 0) throw cannotWrite(fileName, std::strerror(errno));
}

// --- CBF -------------------------------------------------------------------

void checkCbf(int status, const std::string& fileName, const char* step) {
  if (status != 0) throw cannotWrite(fileName, std::string("CBFlib failed to ") + step + " (error " + std::to_string(status) + ")");
}

// A line of a CBF text field; CBFlib folds lines of more than 80 characters.
std::string cbfLine(const std::string& text) {
  constexpr size_t WIDTH = 80;
  // Keeps the leading "# ", so the line remains a comment, and the last 75 characters: 2 + 3 + 75
  // = 80. For a long source path, the end is what survives.
  return (text.size() <= WIDTH ? text : text.substr(0, 2) + "..." + text.substr(text.size() - (WIDTH - 5))) + "\n";
}

// `format` must take exactly one double; text beyond 95 characters is cut off, not written past
// the buffer.
std::string formatted(const char* format, double value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The miniCBF header: the lines programs that read CBF take the geometry
// from, each written when the master gives its value.
std::string cbfHeader(const Image& image) {
  std::string header = "\n" + cbfLine("# Source: " + image.source);
  // Taken from the image rather than the geometry, so this line appears even when no geometry is
  // given; a size of 0 leaves it out.
  if (image.xPixelSize > 0 && image.yPixelSize > 0) {
    char line[128];
    std::snprintf(line, sizeof line, "# Pixel_size %.7g m x %.7g m", static_cast<double>(image.xPixelSize),
                  static_cast<double>(image.yPixelSize));
    header += cbfLine(line);
  }
  if (!image.geometry) return header;
  const Geometry& g = *image.geometry;
  // An image of several added frames covers their whole time and rotation: 10 frames of 0.1 s and
  // 0.1 degrees are written as 1 s and 1 degree.
  const double frames = image.frames;
  if (g.sensorThickness) {
    const std::string material = g.sensorMaterial == "Si" || g.sensorMaterial.empty() ? "Silicon" : g.sensorMaterial;
    // The geometry holds mm and the header wants metres: 0.45 becomes 0.000450 m.
    header += cbfLine("# " + material + " sensor, thickness " + formatted("%.6f m", *g.sensorThickness.value / 1e3));
  }
  if (g.countTime) header += cbfLine(formatted("# Exposure_time %.7f s", *g.countTime.value * frames));
  if (g.frameTime) header += cbfLine(formatted("# Exposure_period %.7f s", *g.frameTime.value * frames));
  if (g.countCutoff) header += cbfLine(formatted("# Count_cutoff %.0f counts", *g.countCutoff.value));
  if (g.wavelength) header += cbfLine(formatted("# Wavelength %.5f A", *g.wavelength.value));
  if (g.detectorDistance) header += cbfLine(formatted("# Detector_distance %.5f m", *g.detectorDistance.value / 1e3));
  if (g.beamCentreX && g.beamCentreY) {
    char line[128];
    std::snprintf(line, sizeof line, "# Beam_xy (%.2f, %.2f) pixels", *g.beamCentreX.value, *g.beamCentreY.value);
    header += cbfLine(line);
  }
  if (g.startAngle) {
    const double increment = g.angleIncrement ? *g.angleIncrement.value : 0;
    // Frames count from 1, so the first adds nothing: a start of 10 degrees, an increment of 0.1
    // and first frame 11 give 11.0000.
    header += cbfLine(formatted("# Start_angle %.4f deg.", *g.startAngle.value + (image.firstFrame - 1) * increment));
  }
  if (g.angleIncrement) header += cbfLine(formatted("# Angle_increment %.4f deg.", *g.angleIncrement.value * frames));
  return header;
}

// CBFlib takes the byte-offset difference of two 32-bit pixels modulo 2^32 and
// writes a difference of -2^31 as 0x80000000, which is the format's escape to
// a 64-bit difference: every reader then takes the next eight bytes for one,
// and the rest of the frame comes out wrong (CBFlib's own reader may even
// write past its buffer). The first pixel that would be written so, or npos.
size_t firstPixelCbflibStoresWrong(const std::vector<int32_t>& pixels) {
  for (size_t i = 1; i < pixels.size(); ++i) {
    // Unsigned subtraction wraps by definition, where the signed one would overflow. It catches
    // the jump in both directions, as from -1 to 2147483647 or from 0 to -2147483648.
    if (static_cast<uint32_t>(pixels[i]) - static_cast<uint32_t>(pixels[i - 1]) == 0x80000000u) return i;
  }
  return std::string::npos;
}

// Frees the handle on every way out, including a throw from checkCbf. It must not be copied, since
// both copies would free the same handle.
struct CbfHandle {
  cbf_handle handle = nullptr;
  ~CbfHandle() {
    if (handle) cbf_free_handle(handle);
  }
};

// The pixels of the CBF file written as CBFlib reads them, or an empty vector
// when it cannot.
std::vector<int32_t> readCbfPixels(const OutputFile& output, size_t count) {
  CbfHandle cbf;
  FILE* file = openStream(output, "rb").release();
  if (cbf_make_handle(&cbf.handle) != 0) {
    // CBFlib has not been given the stream yet, so it is still ours to close.
    std::fclose(file);
    return {};
  }
  std::vector<int32_t> pixels(count);
  size_t read = 0;
  int id = 0;
  // CBFlib takes the file over and closes it.
  if (cbf_read_file(cbf.handle, file, MSG_DIGEST) != 0 || cbf_find_category(cbf.handle, "array_data") != 0 ||
      cbf_find_column(cbf.handle, "data") != 0 ||
      cbf_get_integerarray(cbf.handle, &id, pixels.data(), sizeof(int32_t), 1, count, &read) != 0 || read != count) {
    return {};
  }
  return pixels;
}

void writeCbf(const OutputFile& output, const Image& image) {
  const std::string& fileName = output.path();
  const size_t wrong = firstPixelCbflibStoresWrong(image.pixels);
  if (wrong != std::string::npos) {
    const size_t width = static_cast<size_t>(image.width);
    // The index is turned into column and row, both from 0: pixel 2500 of a frame 1000 wide is
    // (500, 2).
    throw cannotWrite(fileName, "CBFlib's byte-offset compression cannot store this frame exactly: pixel (" +
                                    std::to_string(wrong % width) + ", " + std::to_string(wrong / width) + ") = " +
                                    std::to_string(image.pixels[wrong]) + " follows " +
                                    std::to_string(image.pixels[wrong - 1]) +
                                    ", a difference of 2^31; write the frame as .tif instead");
  }
  CbfHandle cbf;
  checkCbf(cbf_make_handle(&cbf.handle), fileName, "start");
  cbf_handle h = cbf.handle;
  // CBFlib works at a current position: each new column becomes the current one and the next set
  // call fills it, so the order of these calls decides where each value lands.
  checkCbf(cbf_new_datablock(h, "image_1"), fileName, "add the data block");
  checkCbf(cbf_new_category(h, "array_data"), fileName, "add array_data");
  checkCbf(cbf_new_column(h, "header_convention"), fileName, "add the header convention");
  checkCbf(cbf_set_value(h, "PILATUS_1.2"), fileName, "set the header convention");
  checkCbf(cbf_new_column(h, "header_contents"), fileName, "add the header");
  checkCbf(cbf_set_value(h, cbfHeader(image).c_str()), fileName, "set the header");
  checkCbf(cbf_new_column(h, "data"), fileName, "add the data");
  std::vector<int32_t> pixels = image.pixels;  // CBFlib takes a non-const pointer
  checkCbf(cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, pixels.data(), sizeof(int32_t), 1, pixels.size(),
                                         "little_endian", static_cast<size_t>(image.width),
                                         static_cast<size_t>(image.height), 0, 0),
           fileName, "compress the frame");
  // Opened only once the frame is compressed, so a failure before this point has written nothing
  // to the output.
  File file = openStream(output, "wb");
  // With its third argument set, CBFlib takes the file over and closes it.
  int status = cbf_write_file(h, file.release(), 1, CBF, MSG_DIGEST | MIME_HEADERS, 0);
  checkCbf(status, fileName, "write the file");
  // The frame goes out exactly or not at all.
  if (readCbfPixels(output, image.pixels.size()) != image.pixels) {
    throw cannotWrite(fileName, "CBFlib does not read the frame back as it was written; write it as .tif instead");
  }
}

// --- TIFF ------------------------------------------------------------------

struct TiffCloser {
  // TIFFClose also closes the duplicated descriptor, but returns no status; hence the explicit
  // flush at the end of writeTiff.
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

void writeTiff(const OutputFile& output, const Image& image) {
  const std::string& fileName = output.path();
  // These handlers are global to the process. With them off libtiff prints nothing, and failures
  // are seen only through return values.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  // Cleared so that a nonzero value after a failed open comes from these calls and not from
  // earlier work.
  errno = 0;
  const int fd = dup(output.descriptor());
  std::unique_ptr<TIFF, TiffCloser> tiff(fd >= 0 ? TIFFFdOpen(fd, fileName.c_str(), "w") : nullptr);
  if (!tiff) {
    const int error = errno;
    // A failed TIFFFdOpen does not take the descriptor over, so it is closed here.
    if (fd >= 0) close(fd);
    throw cannotWrite(fileName, error != 0 ? std::strerror(error) : "libtiff cannot create it");
  }
  TIFF* t = tiff.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  // Declared signed so that readers see the marks as -1 and -2, not as 4294967295 and 4294967294.
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The default is worked out from the row size, so width, sample size and layout must be set
  // before it.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, image.source.c_str());
  std::vector<int32_t> row(static_cast<size_t>(image.width));  // libtiff takes a non-const pointer
  for (int y = 0; y < image.height; ++y) {
    // Widened before the multiplication, so the offset of a late row in a large frame does not
    // overflow an int.
    auto first = image.pixels.begin() + static_cast<ptrdiff_t>(y) * image.width;
    std::copy(first, first + image.width, row.begin());
    if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) {
      throw cannotWrite(fileName, "libtiff failed to write row " + std::to_string(y));
    }
  }
  // Writes out the buffered strip and the directory while an error can still be reported.
  if (!TIFFFlush(t)) throw cannotWrite(fileName, "libtiff failed to finish the file");
}

}  // namespace

ImageFormat imageFormatOf(const std::string& fileName) {
  const std::string name = lowerCase(fileName);
  if (endsWith(name, ".png")) return ImageFormat::Png;
  if (endsWith(name, ".cbf")) return ImageFormat::Cbf;
  if (endsWith(name, ".tif") || endsWith(name, ".tiff")) return ImageFormat::Tiff;
  throw ToolError(EXIT_USAGE, "cannot tell the format of " + fileName +
                                  ": the name must end in .png (a picture), .cbf or .tif/.tiff (32-bit signed pixels)");
}

void writeImage(const std::string& fileName, const Image& image) {
  // Comes before the output is opened, so a name with an unknown ending throws without creating a
  // file.
  const ImageFormat format = imageFormatOf(fileName);
  // Written whole into a file of its own, then put in place: a failure leaves
  // whatever was there before as it was.
  OutputFile output(fileName);
  switch (format) {
    case ImageFormat::Png:
      writePng(output, image);
      break;
    case ImageFormat::Cbf:
      writeCbf(output, image);
      break;
    case ImageFormat::Tiff:
      writeTiff(output, image);
      break;
  }
  // Reached only when the writer did not throw, so an incomplete file is never put in place.
  output.commit();
}
