/*
 * Writes small frames with writeImage, reads them back with readTiff, readCbf or readPng, and
 * compares the result with the pixels that went in. The tests of the 32-bit formats expect the
 * counts unchanged, while the PNG tests check the colours the counts turn into. The refusal tests
 * catch ToolError and check its exit status and message, and where a file was asked for, that none
 * is left at the path. Tests that write take a folder from fixture::scratchDir, so the path checks
 * look only there.
 */
#include <cbf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/fixtures.h"
#include "tools/ImageWriters.h"
#include "tools/ReadBack.h"
#include "tools/ToolError.h"

namespace {

// A small frame with what the plugin can deliver: zero, ordinary counts, the
// largest 32-bit count, and the marked values -1 and -2, next to each other so
// that the byte-offset differences need every width (8, 16 and 32 bits, and a
// difference beyond 32 bits from -2 up to the largest count).
Image syntheticFrame() {
  Image image;
  image.width = 7;
  image.height = 3;
  // Three rows of seven. No two neighbours differ by exactly 2^31, which the CBF writer refuses:
  // -2 to 2147483647 is 2^31 + 1, and 2147483646 to -1 is -(2^31 - 1). Keep to this when changing
  // values, or the CBF tests that share the frame fail.
  image.pixels = {0,  1,      2,          3,  100, 65534,      65535,  //
                  -1, -2,     2147483647, -2, 0,   2147483646, -1,    //
                  5,  100000, -2,         1000, -1, 7,         0};
  image.xPixelSize = 7.5e-05f;
  image.yPixelSize = 7.5e-05f;
  image.source = "frame 3 of /data/run/collection_master.h5";
  return image;
}

// Every failure of stat counts as absent, so a path inside a folder that does not exist gives
// false too.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(ImageFormat, IsChosenByTheFileNamesEnding) {
  struct Case {
    const char* name;
    ImageFormat format;
  };
  // Upper and mixed case match as well, and only the last ending counts: a.b.Cbf is a CBF.
  for (const Case& c : {Case{"frame.png", ImageFormat::Png}, Case{"out/FRAME.PNG", ImageFormat::Png},
                        Case{"frame_0001.cbf", ImageFormat::Cbf}, Case{"a.b.Cbf", ImageFormat::Cbf},
                        Case{"frame.tif", ImageFormat::Tiff}, Case{"frame.tiff", ImageFormat::Tiff}}) {
    EXPECT_EQ(imageFormatOf(c.name), c.format) << c.name;
  }
  // Near misses: an ending without its dot, a dot ending with no name before it, a known ending
  // followed by another, and one followed by a slash.
  for (const char* name : {"frame.h5", "frame.jpg", "frame", "png", ".png", "frame.png.gz", "frame.tif/"}) {
    try {
      imageFormatOf(name);
      // Without this a name that is wrongly accepted would pass unnoticed, since the checks below
      // run only when something is thrown.
      ADD_FAILURE() << name << " was accepted";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.exitStatus, EXIT_USAGE) << name;
      EXPECT_NE(std::string(error.what()).find(".png"), std::string::npos) << "the message names the endings";
    }
  }
}

TEST(TiffWriter, StoresThePixelsAsThirtyTwoBitSignedSamples) {
  const Image image = syntheticFrame();
  const std::string path = fixture::scratchDir("tiff-writer") + "/frame.tif";
  writeImage(path, image);
  const TiffImage tiff = readTiff(path);
  EXPECT_EQ(tiff.width, 7u);
  EXPECT_EQ(tiff.height, 3u);
  EXPECT_EQ(tiff.bitsPerSample, 32);
  EXPECT_EQ(tiff.samplesPerPixel, 1);
  EXPECT_EQ(tiff.sampleFormat, 2);  // SAMPLEFORMAT_INT
  EXPECT_EQ(tiff.pixels, image.pixels);
}

TEST(CbfWriter, StoresThePixelsByteOffsetCompressedWithAMiniCbfHeader) {
  const Image image = syntheticFrame();
  const std::string path = fixture::scratchDir("cbf-writer") + "/frame.cbf";
  writeImage(path, image);
  const CbfImage cbf = readCbf(path);
  EXPECT_EQ(cbf.compression, static_cast<unsigned>(CBF_BYTE_OFFSET));
  EXPECT_EQ(cbf.elementSize, 4u);
  EXPECT_EQ(cbf.elementsSigned, 1);
  EXPECT_EQ(cbf.width, 7u);
  EXPECT_EQ(cbf.height, 3u);
  EXPECT_EQ(cbf.pixels, image.pixels);
  // The contents begin with a line break, and the float 7.5e-05f must appear in its short form,
  // not with the extra digits it has as a double.
  EXPECT_EQ(cbf.headerContents, "\n# Source: frame 3 of /data/run/collection_master.h5\n"
                                "# Pixel_size 7.5e-05 m x 7.5e-05 m");
}

TEST(CbfWriter, IsReadByCbflibsOwnConverter) {
  const Image image = syntheticFrame();
  const std::string dir = fixture::scratchDir("cbf-converter");
  writeImage(dir + "/frame.cbf", image);
  // cif2cbf decodes the frame and writes it again, uncompressed.
  const std::string command = "cif2cbf -i '" + dir + "/frame.cbf' -o '" + dir + "/plain.cbf' -c none -e none >/dev/null 2>&1";
  // The quotes in the command keep a folder name with spaces in one piece. A failed conversion
  // ends the test here, as there would be no plain.cbf to read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const CbfImage plain = readCbf(dir + "/plain.cbf");
  EXPECT_EQ(plain.compression, static_cast<unsigned>(CBF_NONE));
  EXPECT_EQ(plain.pixels, image.pixels);
}

TEST(CbfWriter, KeepsEveryHeaderLineWithinEightyCharacters) {
  Image image = syntheticFrame();
  // Uncut, the line would have 148 characters: 10 for "# Source: ", 17 up to the x's, 100 x's and
  // 21 for the file name.
  image.source = "frame 3 of /data/" + std::string(100, 'x') + "/collection_master.h5";
  const std::string path = fixture::scratchDir("cbf-long-source") + "/frame.cbf";
  writeImage(path, image);
  const CbfImage cbf = readCbf(path);
  EXPECT_EQ(cbf.pixels, image.pixels);
  const std::string& header = cbf.headerContents;
  // Position 0 is the leading line break, so the first line starts at 1 and its length is the next
  // break's position less 1.
  const std::string first = header.substr(1, header.find('\n', 1) - 1);
  EXPECT_EQ(first.size(), 80u) << first;
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // text is shortened at its front.
  EXPECT_EQ(first.rfind("# ...", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 21), "/collection_master.h5") << "the file's name is kept";
}

// CBFlib's byte-offset compression of 32-bit elements writes a difference of
// exactly 2^31 (a -1 next to 2147483647, a -2 next to 2147483646) as the
// escape to 64 bits, so such a frame would be read back wrong: it is refused.
TEST(CbfWriter, RefusesAFrameCbflibWouldStoreWrong) {
  const std::string dir = fixture::scratchDir("cbf-wrong");
  // The difference is +2^31 in the first frame and -2^31 in the others. With a width of 2, the
  // first frame's pair lies across the end of a row, so differences have to be checked from one
  // row into the next.
  for (const std::vector<int32_t>& pixels : {std::vector<int32_t>{0, -1, 2147483647, 0},
                                             std::vector<int32_t>{2147483646, -2, 0, 0},
                                             std::vector<int32_t>{5, 7, 2147483647, -1}}) {
    Image image;
    image.width = 2;
    image.height = 2;
    image.pixels = pixels;
    const std::string path = dir + "/frame.cbf";
    try {
      writeImage(path, image);
      ADD_FAILURE() << "the frame was written";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.exitStatus, EXIT_ENVIRONMENT);
      EXPECT_NE(std::string(error.what()).find("a difference of 2^31; write the frame as .tif instead"),
                std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(exists(path));
    // The same pixels must survive as TIFF, which is what the error message advises.
    writeImage(dir + "/frame.tif", image);
    EXPECT_EQ(readTiff(dir + "/frame.tif").pixels, pixels);
  }
}

TEST(PngWriter, ShowsCountsOnALogarithmicGreyScaleAndMarkedPixelsInColour) {
  Image image;
  image.width = 6;
  image.height = 2;
  image.pixels = {0, 1, 10, 100, 1000, 10000,  //
                  -1, -2, 9, 99, 999, 10000};
  image.scale.logarithmic = true;
  const std::string path = fixture::scratchDir("png-writer") + "/frame.png";
  writeImage(path, image);
  const PngImage png = readPng(path);
  // The helpers below index the bytes by this width, so a wrong size has to stop the test before
  // they read out of range.
  ASSERT_EQ(png.width, 6u);
  ASSERT_EQ(png.height, 2u);
  EXPECT_TRUE(png.colour);
  EXPECT_EQ(png.bitDepth, 8);
  auto at = [&](size_t x, size_t y) {
    // Rows follow one another with three bytes to a pixel: x 1, y 1 starts at byte (1 * 6 + 1) * 3
    // = 21.
    const uint8_t* p = &png.rgb[(y * png.width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  };
  auto grey = [&](size_t x, size_t y) {
    Rgb c = at(x, y);
    EXPECT_TRUE(c.red == c.green && c.green == c.blue) << "count at " << x << "," << y << " is not grey";
    return c.red;
  };
  EXPECT_EQ(grey(0, 0), 255) << "no counts is white";
  EXPECT_EQ(grey(5, 0), 0) << "the highest count is black";
  for (size_t x = 1; x < 6; ++x) EXPECT_LT(grey(x, 0), grey(x - 1, 0)) << "more counts are darker";
  // Each decade of counts takes about the same step of grey.
  const int decade = grey(2, 0) - grey(3, 0);
  // The step from 10 to 100 is the measure for 100 to 1000 and 1000 to 10000, within 4 grey
  // levels. The steps below 10 are not compared.
  for (size_t x = 4; x < 6; ++x) EXPECT_NEAR(grey(x - 1, 0) - grey(x, 0), decade, 4);

  const Rgb minus1 = at(0, 1), minus2 = at(1, 1);
  EXPECT_EQ(minus1.red, PNG_MARKED_MINUS_1.red);
  EXPECT_EQ(minus1.green, PNG_MARKED_MINUS_1.green);
  EXPECT_EQ(minus1.blue, PNG_MARKED_MINUS_1.blue);
  EXPECT_EQ(minus2.red, PNG_MARKED_MINUS_2.red);
  EXPECT_EQ(minus2.green, PNG_MARKED_MINUS_2.green);
  EXPECT_EQ(minus2.blue, PNG_MARKED_MINUS_2.blue);
}

TEST(PngWriter, AFrameWithoutCountsIsWhite) {
  Image image;
  image.width = 2;
  image.height = 2;
  // The highest count is 0, so there is no range to spread the greys over.
  image.pixels = {0, 0, 0, -1};
  const std::string path = fixture::scratchDir("png-empty") + "/frame.png";
  writeImage(path, image);
  const PngImage png = readPng(path);
  // Bytes 0 to 8 are the three zero pixels. The marked pixel fills bytes 9 to 11 and keeps its
  // colour, checked by its blue byte.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(png.rgb[i], 255) << i;
  EXPECT_EQ(png.rgb[11], PNG_MARKED_MINUS_1.blue);
}

TEST(ImageWriters, AFileThatCannotBeWrittenFailsAndLeavesNothing) {
  const Image image = syntheticFrame();
  const std::string dir = fixture::scratchDir("unwritable");
  // The folder "missing" is not created here, so each format's writer meets a path it cannot open.
  for (const char* name : {"/missing/frame.png", "/missing/frame.cbf", "/missing/frame.tif"}) {
    const std::string path = dir + name;
    try {
      writeImage(path, image);
      ADD_FAILURE() << path << " was written";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.exitStatus, EXIT_ENVIRONMENT);
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    EXPECT_FALSE(exists(path));
  }
}

}  // namespace
