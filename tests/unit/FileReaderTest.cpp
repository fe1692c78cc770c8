// How bytes reach the views: read with pread() into memory the reader owns,
// metadata in blocks kept while the file is open, every failure an error.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/H5File.h"
#include "support/fixtures.h"
#include "util/Errors.h"
#include "util/FileReader.h"

namespace {

// A file of `size` bytes, byte i holding i mod 251.
std::string patternFile(const std::string& name, size_t size) {
  const std::string path = fixture::scratchDir(name) + "/file";
  std::string bytes(size, '\0');
  // Two offsets hold the same byte only if they differ by a multiple of 251, so bytes read from a
  // wrong place nearby fail the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// `from` is the file offset of bytes[0], so a caller with an extent must first step to that offset
// inside it.
bool holdsPattern(const char* bytes, uint64_t from, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != static_cast<char>((from + i) % 251)) return false;
  }
  return true;
}

TEST(FileReader, AReadAcrossBlocksIsOneExtentAndEveryExtentStaysWhileTheFileIsOpen) {
  constexpr size_t BLOCK = FileReader::BLOCK;
  const H5File file(patternFile("reader-blocks", 3 * BLOCK + 100));
  const FileReader& reader = file.reader();
  const FileReader::Extent& first = reader.extent(10, 20);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(first.end, BLOCK);
  // The extent starts at 0, so file offset 10 is index 10. The pointer is kept across the later
  // reads and checked again at the end.
  const char* early = first.bytes + 10;
  // These 16 bytes lie 8 on each side of the first block boundary, so no single block holds them.
  const FileReader::Extent& across = reader.extent(BLOCK - 8, 16);
  EXPECT_TRUE(across.holds(BLOCK - 8, 16));
  EXPECT_TRUE(holdsPattern(across.bytes + (BLOCK - 8 - across.start), BLOCK - 8, 16));
  const FileReader::Extent& last = reader.extent(3 * BLOCK + 50, 50);
  EXPECT_EQ(last.end, 3 * BLOCK + 100) << "the last block ends with the file";
  // Offsets BLOCK + 4 to BLOCK + 8 lie inside the extent read above, and comparing addresses shows
  // that the same object comes back.
  EXPECT_EQ(&reader.extent(BLOCK + 4, 4), &across) << "a block read once is not read again";
  EXPECT_TRUE(holdsPattern(early, 10, 20)) << "bytes handed out stay";
}

TEST(FileReader, AFileCutShortSinceItWasOpenedSaysWhereItEnds) {
  const std::string path = patternFile("reader-cut", 3 * FileReader::BLOCK);
  const H5File file(path);
  // The cut comes after the open, so the reader still goes by the full size of three blocks.
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  const std::string expected = path + " cut short at 1000 of " + std::to_string(3 * FileReader::BLOCK) + " bytes";
  char bytes[100];
  try {
    // 950 + 100 = 1050, which is 50 bytes past the new end but well within the old size.
    file.reader().read(950, sizeof bytes, bytes);
    ADD_FAILURE() << "read past the end";
  } catch (const ReadFailed& error) {
    EXPECT_EQ(error.what(), expected);
  }
  // A block that can no longer be read whole gives the bytes asked for.
  const FileReader::Extent& asked = file.reader().extent(500, 100);
  EXPECT_TRUE(holdsPattern(asked.bytes + (500 - asked.start), 500, 100));
  // Offset 2000 is past the new end, so here not even the bytes asked for can be read.
  EXPECT_THROW(file.reader().extent(2000, 10), ReadFailed);
}

TEST(FileReader, MetadataBeyondItsBoundIsRefused) {
  const std::string path = fixture::scratchDir("reader-bound") + "/sparse";
  std::ofstream(path, std::ios::binary).close();
  // The file is one block longer than the bound, so the refused read lies inside the file and can
  // fail only because of the bound.
  std::filesystem::resize_file(path, FileReader::MAX_METADATA + FileReader::BLOCK);
  const H5File file(path);
  const FileReader& reader = file.reader();
  // One byte asked for brings in its whole block. An exception here would fail the test, so
  // metadata up to the bound itself must be accepted.
  for (uint64_t at = 0; at < FileReader::MAX_METADATA; at += FileReader::BLOCK) reader.extent(at, 1);
  try {
    reader.extent(FileReader::MAX_METADATA, 1);
    ADD_FAILURE() << "more metadata read than the bound";
  } catch (const Unsupported& error) {
    EXPECT_EQ(error.what(), path + ": metadata of more than 64 MiB");
  }
}

TEST(H5File, OnlyARegularFileIsOpened) {
  const std::string dir = fixture::scratchDir("not-regular");
  const std::string fifo = dir + "/fifo";
  // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* what;
  } cases[] = {{dir, "a directory"}, {"/dev/null", "a character device"}, {fifo, "a FIFO"}};
  for (const auto& c : cases) {
    try {
      H5File file(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const FileNotOpened& error) {
      EXPECT_EQ(error.what(), c.path + " is " + c.what + ", not a regular file");
      EXPECT_EQ(error.errorNumber, 0);
    }
  }
}

}  // namespace
