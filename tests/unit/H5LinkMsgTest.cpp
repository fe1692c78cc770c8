#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/Errors.h"
#include "hdf5/H5LinkInfoMsg.h"
#include "hdf5/H5LinkMsg.h"
#include "hdf5/JenkinsLookup3Checksum.h"
#include "support/file_image.h"

namespace {

std::string le(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string nul() { return std::string(1, '\0'); }

// A link message: version 1, flags, the optional fields, then the name and
// the link information.
std::string linkMessage(uint8_t flags, const std::string& optional, const std::string& name, const std::string& info) {
  const size_t width = size_t{1} << (flags & 0x03);
  return std::string(1, '\1') + static_cast<char>(flags) + optional + le(name.size(), width) + name + info;
}

std::string hardLink(const std::string& name, uint64_t address) { return linkMessage(0x00, "", name, le(address, 8)); }
std::string softLink(const std::string& name, const std::string& value) {
  return linkMessage(0x08, "\1", name, le(value.size(), 2) + value);
}
std::string externalLink(const std::string& name, const std::string& data) {
  return linkMessage(0x08, "\x40", name, le(data.size(), 2) + data);
}

struct Parsed {
  const char* what;
  std::string bytes;
  std::string name;
  int type;
  std::string file;
  std::string path;
  uint64_t hardTarget;  // 0: no target
};

TEST(H5LinkMsg, ParsesEveryLayoutOfTheMessage) {
  const std::string path16 = "/entry/data/data";
  const Parsed cases[] = {
      {"flags 0: 1-byte length at 2, hard", hardLink("data", 300), "data", H5LinkMsg::HARD, "", "", 300},
      {"flags 0x1F: all optional fields, 8-byte length at 12",
       linkMessage(0x1F, std::string(1, '\0') + le(7, 8) + '\0', "entry", le(400, 8)), "entry", H5LinkMsg::HARD,
       "", "", 400},
      {"2-byte name length", linkMessage(0x01, "", "x", le(500, 8)), "x", H5LinkMsg::HARD, "", "", 500},
      {"soft, empty value", softLink("alias", ""), "alias", H5LinkMsg::SOFT, "", "", 0},
      {"soft", softLink("alias", "/entry/data"), "alias", H5LinkMsg::SOFT, "", "/entry/data", 0},
      {"external, n = 23", externalLink("data_000001", nul() + "file" + nul() + path16 + nul()), "data_000001",
       H5LinkMsg::EXTERNAL, "file", path16, 0},
      {"external, empty path", externalLink("e", nul() + "f.h5" + nul() + nul()), "e", H5LinkMsg::EXTERNAL, "f.h5",
       "", 0},
      {"external, n = 2", externalLink("e", nul() + nul()), "e", H5LinkMsg::EXTERNAL, "", "", 0},
      {"external, n = 1", externalLink("e", nul()), "e", H5LinkMsg::EXTERNAL, "", "", 0},
      {"external, n = 0", externalLink("e", ""), "e", H5LinkMsg::EXTERNAL, "", "", 0},
      {"external, no NUL before the last byte", externalLink("e", nul() + "file" + nul()), "e", H5LinkMsg::EXTERNAL,
       "", "", 0},
      {"reserved type 2", linkMessage(0x08, "\x02", "u", ""), "u", -2, "", "", 0},
      {"user-defined type 65", linkMessage(0x08, "\x41", "u", ""), "u", -65, "", "", 0},
      {"empty name", hardLink("", 600), "", H5LinkMsg::HARD, "", "", 600},
  };
  for (const Parsed& c : cases) {
    FileImage image(1024);
    image.putBytes(10, c.bytes);
    const H5LinkMsg link(image.view(10), c.bytes.size());
    EXPECT_EQ(link.linkName(), c.name) << c.what;
    EXPECT_EQ(link.linkType(), c.type) << c.what;
    EXPECT_EQ(link.targetFile(), c.file) << c.what;
    EXPECT_EQ(link.targetPath(), c.path) << c.what;
    EXPECT_EQ(link.hardLinkObjectHeader().offset(), c.hardTarget) << c.what;
    EXPECT_EQ(link.hardLinkObjectHeader().reader() != nullptr, c.hardTarget != 0) << c.what;
  }
}

TEST(H5LinkMsg, FieldsStayInsideTheirMessageAndTheFile) {
  FileImage image(1024);
  const std::string soft = softLink("alias", "/entry/data");
  image.putBytes(10, soft);
  for (size_t size : {size_t{3}, size_t{7}, size_t{9}, soft.size() - 1}) {
    EXPECT_THROW(H5LinkMsg(image.view(10), size), std::runtime_error) << size;
  }
  FileImage huge(64);  // a name length reaching past the end of the file
  huge.putBytes(0, linkMessage(0x03, "", "", "")).put64(2, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_THROW(H5LinkMsg(huge.view(), 0xFFFFFFFFFFFFFFFFull), OutsideFile);
}

TEST(H5LinkMsg, HardLinkToTheUndefinedAddressCannotBeBuilt) {
  FileImage image(64);
  const std::string message = hardLink("data", H5Object::UNDEFINED_ADDRESS);
  image.putBytes(0, message);
  try {
    H5LinkMsg link(image.view(), message.size());
    FAIL() << "a link to the undefined address was parsed";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "object pointing to invalid address");
  }
}

TEST(H5LinkInfoMsg, FindsTheAddressesBehindTheOptionalCreationIndex) {
  FileImage image(64);
  image.put8(0, 0).put8(1, 0x00).put64(2, 1000).put64(10, 2000);
  image.put8(20, 0).put8(21, 0x01).put64(22, 7).put64(30, 3000).put64(38, 4000);
  const H5LinkInfoMsg plain(image.view(0));
  const H5LinkInfoMsg indexed(image.view(20));
  EXPECT_FALSE(plain.existsMaximumCreationIndex());
  EXPECT_EQ(plain.getFractalHeapAddress(), 1000u);
  EXPECT_EQ(plain.getBTreeAddress(), 2000u);
  EXPECT_TRUE(indexed.existsMaximumCreationIndex());
  EXPECT_EQ(indexed.getFractalHeapAddress(), 3000u);
  EXPECT_EQ(indexed.getBTreeAddress(), 4000u);
}

TEST(H5LinkInfoMsg, GroupWithoutNameIndexHasNoDenseLinks) {
  FileImage image(64);
  image.put8(1, 0).put64(2, H5Object::UNDEFINED_ADDRESS).put64(10, H5Object::UNDEFINED_ADDRESS);
  try {
    H5LinkInfoMsg(image.view()).getLinkMessage(image.view(), "data");
    FAIL() << "a group without name index was searched";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "Invalid address");
  }
}

// --- dense storage, built by hand -------------------------------------------------
//
// A link-info message at 0, a fractal heap header at 100 (4 columns of 512
// bytes, 64 KiB direct blocks, 32-bit heap: heap IDs of a type byte, a 4-byte
// offset and a 2-byte length) with its root direct block at 4096, and a name
// index B-tree header at 300 whose nodes (512 bytes, 11-byte records) start
// at 1024.

// Two names the lookup3 hash cannot tell apart.
const std::string FIRST = "data_116796";
const std::string SECOND = "data_174596";

struct Record {
  std::string name;  // stored at the heap offset the record names
  uint8_t idType;    // 0x00 managed; 0x10 huge, 0x20 tiny
};

// One node of the tree: its records in order; an internal node's children
// follow it in the list of nodes (depth 1 only: root first, then leaves).
using Node = std::vector<Record>;

class DenseGroup {
 public:
  explicit DenseGroup(const std::vector<Node>& nodes) : image_(8192) {
    image_.put8(1, 0).put64(2, 100).put64(10, 300);
    image_.putBytes(100, "FRHP").put32(110, 4096).put16(210, 4).put64(212, 512).put64(220, 65536)
        .put16(228, 32).put64(232, 4096).put16(240, 0).seal(100, 142);
    const uint16_t depth = nodes.size() > 1 ? 1 : 0;
    image_.putBytes(300, "BTHD").put8(305, 5).put32(306, 512).put16(310, 11).put16(312, depth)
        .put64(316, 1024).put16(324, nodes[0].size()).seal(300, 34);
    uint64_t heapOffset = 20;  // behind the direct block's header
    for (size_t n = 0; n < nodes.size(); ++n) {
      const uint64_t node = 1024 + 512 * n;
      for (size_t i = 0; i < nodes[n].size(); ++i) {
        const Record& r = nodes[n][i];
        const std::string message = softLink(r.name, "/" + r.name);
        image_.putBytes(4096 + heapOffset, message);
        image_.put32(node + 6 + 11 * i, JenkinsLookup3Checksum(r.name, 0))
            .put8(node + 10 + 11 * i, r.idType)
            .put32(node + 11 + 11 * i, heapOffset)
            .put16(node + 15 + 11 * i, message.size());
        heapOffset += message.size();
      }
      if (n == 0 && depth == 1) {
        for (size_t c = 1; c < nodes.size(); ++c) {
          const uint64_t pointer = node + 6 + 11 * nodes[0].size() + 9 * (c - 1);
          image_.put64(pointer, 1024 + 512 * c).put8(pointer + 8, nodes[c].size());
        }
      }
      const size_t pointers = n == 0 && depth == 1 ? 9 * (nodes.size() - 1) : 0;
      image_.seal(node, 6 + 11 * nodes[n].size() + pointers);
    }
  }

  // The soft link's value tells which record the lookup settled on.
  std::string find(const std::string& name) const {
    return H5LinkInfoMsg(image_.view()).getLinkMessage(image_.view(), name).targetPath();
  }
  std::string failure(const std::string& name) const {
    try {
      find(name);
    } catch (const NotFound& error) {
      return error.what();
    }
    return "found";
  }

 private:
  FileImage image_;
};

TEST(H5LinkInfoMsg, TheNamesReallyCollide) {
  EXPECT_EQ(JenkinsLookup3Checksum(FIRST, 0), JenkinsLookup3Checksum(SECOND, 0));
}

TEST(H5LinkInfoMsg, FindsDenseLinksByNameHash) {
  const DenseGroup group({{{"entry", 0}}});
  EXPECT_EQ(group.find("entry"), "/entry");
  EXPECT_EQ(group.failure("missing"), "hash not found");
}

// Every record with the name's hash is tried, in a leaf and across the nodes
// of the tree, before the name is reported missing.
TEST(H5LinkInfoMsg, TellsNamesWithEqualHashesApart) {
  const Record first{FIRST, 0};
  const Record second{SECOND, 0};
  const std::vector<std::vector<Node>> layouts = {
      {{first, second}},
      {{second, first}},
      {{first}, {second}, {}},
      {{first}, {}, {second}},
      {{second}, {first}, {}},
      {{second}, {}, {first}},
  };
  for (size_t l = 0; l < layouts.size(); ++l) {
    const DenseGroup group(layouts[l]);
    EXPECT_EQ(group.find(FIRST), "/" + FIRST) << "layout " << l;
    EXPECT_EQ(group.find(SECOND), "/" + SECOND) << "layout " << l;
  }
  EXPECT_EQ(DenseGroup({{first}}).failure(SECOND), "item not found");
}

// A record this reader cannot follow (tiny or huge objects) is passed over.
TEST(H5LinkInfoMsg, PassesOverHeapIdsItCannotFollow) {
  for (uint8_t type : {uint8_t{0x10}, uint8_t{0x20}}) {
    const DenseGroup group({{{FIRST, type}, {SECOND, 0}}});
    EXPECT_EQ(group.find(SECOND), "/" + SECOND);
    EXPECT_EQ(group.failure(FIRST), "item not found");
  }
}

}  // namespace
