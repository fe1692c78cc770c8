#include <gtest/gtest.h>

#include <string>

#include "hdf5/JenkinsLookup3Checksum.h"

namespace {

struct Vector {
  std::string text;
  uint32_t initval;
  uint32_t hash;
};

// The test vectors published with lookup3.c: the empty input returns the
// initial state untouched, the 30-byte one runs two full 12-byte rounds and a
// 6-byte tail through the final mix.
TEST(JenkinsLookup3Checksum, GivesThePublishedHashlittleValues) {
  const Vector vectors[] = {
      {"", 0, 0xdeadbeef},
      {"", 0xdeadbeef, 0xbd5b7dde},
      {"Four score and seven years ago", 0, 0x17770551},
      {"Four score and seven years ago", 1, 0xcd628161},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(JenkinsLookup3Checksum(v.text, v.initval), v.hash) << '"' << v.text << "\" " << v.initval;
    EXPECT_EQ(H5_checksum_lookup3(v.text.data(), v.text.size(), v.initval), v.hash);
  }
}

TEST(JenkinsLookup3Checksum, DoesNotDependOnAlignment) {
  const std::string text = "xFour score and seven years ago";
  EXPECT_EQ(H5_checksum_lookup3(text.data() + 1, text.size() - 1, 0), 0x17770551u);
}

}  // namespace
