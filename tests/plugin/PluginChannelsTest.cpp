// Frames of channels (frames, channels, rows, columns: a counting detector's
// energy thresholds) are read as the frames of one channel, the first
// unless TARVIC_CHANNEL (counted from 1) names another, with that channel's
// own mask where the master keeps one for each: in the master in chunks of
// one plane, in data files in chunks of several frames and channels, behind
// a virtual dataset of the same rank, and behind a virtual dataset of frames
// that takes one channel of each source. A channel past the frames' channels
// fails the header, a TARVIC_CHANNEL that is no number the opening.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/PluginCalls.h"
#include "support/expected_frames.h"
#include "support/fixtures.h"

namespace {

// Sets TARVIC_CHANNEL while it lives (null: unset).
class ChannelChoice {
 public:
  explicit ChannelChoice(const char* value) {
    if (value != nullptr) {
      setenv("TARVIC_CHANNEL", value, 1);
    } else {
      unsetenv("TARVIC_CHANNEL");
    }
  }
  ~ChannelChoice() { unsetenv("TARVIC_CHANNEL"); }
};

// The frames of channel `channel` (from 0) of the writer's frames.bin, frame after frame.
std::vector<char> channelFrames(const fixture::Files& files, size_t channel) {
  const std::vector<char> all = files.bytes("frames.bin");
  const size_t channels = std::stoul(files.value("channels"));
  const size_t frameBytes = std::stoul(files.value("width")) * std::stoul(files.value("height")) *
                            std::stoul(files.value("bytes_per_pixel"));
  std::vector<char> frames;
  for (size_t at = channel * frameBytes; at < all.size(); at += channels * frameBytes) {
    frames.insert(frames.end(), all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + frameBytes));
  }
  return frames;
}

// The host's mask of channel `channel`: its own where the master has one for each.
std::vector<int> channelMask(const fixture::Files& files, size_t channel) {
  const std::string own = "mask_" + std::to_string(channel + 1) + ".bin";
  if (!std::filesystem::exists(files.dir + "/" + own)) return expected::hostMask(files);
  const std::vector<char> bytes = files.bytes(own);
  const size_t size = std::stoul(files.value("mask_bytes"));
  const uint64_t rejecting = files.value("mask_rules") == "nxmx" ? 0xFFFE : 0x1E;  // as hostMask() takes them
  std::vector<int> mask(bytes.size() / size);
  for (size_t i = 0; i < mask.size(); ++i) {
    const uint64_t v = expected::storedBits(&bytes[i * size], size);
    mask[i] = (v & 1) ? -1 : (v & rejecting) ? -2 : 0;
  }
  return mask;
}

struct ChannelCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name; }

class Channels : public ::testing::TestWithParam<ChannelCase> {
 protected:
  void SetUp() override { closeFile(); }
  void TearDown() override { closeFile(); }
};

const std::vector<ChannelCase> CASES = {
    {"nxmx-in-master", {"--nxmx", "--in-master", "--channels", "2", "--frames", "4"}},
    {"data-files-chunks-of-frames-and-channels",
     {"--channels", "3", "--frames", "7", "--frames-per-file", "4", "--frames-per-chunk", "2", "--channel-chunk", "3",
      "--filter", "bitshuffle", "--channel-masks"}},
    {"data-files-lz4-chunks-of-two-channels",
     {"--channels", "3", "--frames", "5", "--frames-per-chunk", "2", "--channel-chunk", "2", "--filter", "lz4",
      "--pixel", "u32"}},
    {"data-files-contiguous", {"--channels", "2", "--frames", "5", "--contiguous", "--channel-masks"}},
    {"virtual-of-channels", {"--nxmx", "--vds", "data-files", "--channels", "2", "--frames", "5", "--channel-masks"}},
    {"virtual-of-one-channel", {"--nxmx", "--vds", "data-files", "--channels", "2", "--vds-channel", "1", "--frames", "5",
                                "--filter", "bitshuffle"}},
};

TEST_P(Channels, EachChannelIsReadWithItsMask) {
  const fixture::Files files = fixture::make(std::string("channels-") + GetParam().name, GetParam().args);
  const size_t channels = std::stoul(files.value("channels"));
  const int frames = std::stoi(files.value("nframes"));
  for (size_t channel = 0; channel < channels; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel + 1));
    closeFile();
    const std::string number = std::to_string(channel + 1);
    const ChannelChoice choice(channel == 0 ? nullptr : number.c_str());
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    ASSERT_EQ(header.numberOfFrames, frames);
    const std::vector<int> mask = channelMask(files, channel);
    ASSERT_EQ(mask.size(), static_cast<size_t>(header.width) * static_cast<size_t>(header.height));
    const std::vector<char> stored = channelFrames(files, channel);
    for (int n = 1; n <= frames; ++n) {
      std::vector<int> frame(mask.size(), UNTOUCHED);
      const CallResult result = getData(n, frame);
      ASSERT_EQ(result.errorFlag, 0) << "frame " << n << ": " << ::testing::PrintToString(result.output.err);
      EXPECT_EQ(frame, expected::hostFrame(files, stored, mask, n)) << "frame " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Channels, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ChannelCase>& parameter) {
                           std::string name = parameter.param.name;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

TEST(ChannelChoices, AChannelThatIsNotThereFailsTheHeaderAndANonNumberTheOpening) {
  const fixture::Files twoChannels =
      fixture::make("channels-nxmx-in-master", {"--nxmx", "--in-master", "--channels", "2", "--frames", "4"});
  const fixture::Files noChannels = fixture::make("channels-none", {"--frames", "3"});
  struct Case {
    const char* value;
    const fixture::Files& files;
    int openFlag;
    std::vector<std::string> lines;  // of the opening, else of the header
  };
  const Case cases[] = {
      {"3", twoChannels, 0,
       {"TARVIC ERROR: CANNOT READ /entry/data/data FROM " + twoChannels.master +
        ": frames of shape 4 x 2 x 10 x 12, of 2 channels, none numbered 3"}},
      {"2", noChannels, 0,
       {"TARVIC ERROR: CANNOT READ /entry/data/data_000001 FROM " + noChannels.master +
        ": frames of shape 2 x 10 x 12, of 1 channel, none numbered 2"}},
      {"0", twoChannels, -4, {"TARVIC ERROR: TARVIC_CHANNEL=0 IS NOT A CHANNEL NUMBER (1 FOR THE FIRST)"}},
      {"two", twoChannels, -4, {"TARVIC ERROR: TARVIC_CHANNEL=two IS NOT A CHANNEL NUMBER (1 FOR THE FIRST)"}},
      {"-1", twoChannels, -4, {"TARVIC ERROR: TARVIC_CHANNEL=-1 IS NOT A CHANNEL NUMBER (1 FOR THE FIRST)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    closeFile();
    const ChannelChoice choice(c.value);
    const CallResult opened = openFile(c.files.master);
    ASSERT_EQ(opened.errorFlag, c.openFlag);
    if (c.openFlag != 0) {
      expectLines(opened.output.err, c.lines);
      continue;
    }
    Header header;
    const CallResult result = getHeader(&header);
    EXPECT_NE(result.errorFlag, 0);
    expectLines(result.output.err, c.lines);
  }
  closeFile();
}

// A channel's mask of another shape than the frames fails that channel's
// frames, each with a line giving both shapes; the other channels read.
TEST(ChannelChoices, AChannelMaskThatFitsNoFrameFailsThatChannelsFramesAlone) {
  const fixture::Files files = fixture::make(
      "channels-misshapen-mask",
      {"--nxmx", "--in-master", "--channels", "2", "--frames", "2", "--channel-masks", "--misshapen-channel-mask", "2"});
  for (const char* channel : {"1", "2"}) {
    SCOPED_TRACE(channel);
    closeFile();
    const ChannelChoice choice(channel);
    ASSERT_EQ(openFile(files.master).errorFlag, 0);
    Header header;
    ASSERT_EQ(getHeader(&header).errorFlag, 0);
    std::vector<int> frame(static_cast<size_t>(header.width) * static_cast<size_t>(header.height), UNTOUCHED);
    const CallResult result = getData(1, frame);
    if (std::string(channel) == "1") {
      EXPECT_EQ(result.errorFlag, 0);
      EXPECT_EQ(frame, expected::hostFrame(files, channelFrames(files, 0), channelMask(files, 0), 1));
      continue;
    }
    EXPECT_EQ(result.errorFlag, -2);
    expectLines(result.output.err, {"TARVIC ERROR: CANNOT OPEN FRAME 1: /entry/data/data has shape 2 x 2 x 10 x 12, "
                                    "not frames of the mask's 3 x 3 pixels"});
  }
  closeFile();
}

}  // namespace
