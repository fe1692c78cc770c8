// tarvic view's API, asked by an HTTP client as the page asks it: every
// frame's bytes are the plugin's (read in this process through the same
// library), plain and compressed, on several connections at once; regions,
// blocks, sums and statistics of them; the token on every request; the
// plugin's error code and line for frames it cannot read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include <httplib.h>

#include "support/fixtures.h"
#include "tools/PixelSum.h"
#include "tools/Plugin.h"
#include "tools/ViewImage.h"
#include "view/ViewProcess.h"

namespace {

std::vector<int32_t> asPixels(const std::string& body) {
  std::vector<int32_t> pixels(body.size() / 4);
  // Copied rather than cast, since the bytes of a string need not be aligned for int32_t; the
  // values are taken in this machine's byte order.
  std::memcpy(pixels.data(), body.data(), pixels.size() * 4);
  return pixels;
}

std::string decoded(const httplib::Response& response) {
  const std::string coding = response.get_header_value("Content-Encoding");
  if (coding == "zstd") {
    // The output is sized from the length in the zstd frame's header, so the sender has to record
    // the content size there.
    std::string out(ZSTD_getFrameContentSize(response.body.data(), response.body.size()), '\0');
    const size_t size = ZSTD_decompress(&out[0], out.size(), response.body.data(), response.body.size());
    if (ZSTD_isError(size)) throw std::runtime_error("not zstd");
    return out;
  }
  if (coding == "gzip") {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead
    // of its own.
    inflateInit2(&stream, 15 + 16);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(response.body.data()));
    stream.avail_in = static_cast<uInt>(response.body.size());
    int result = Z_OK;
    // Z_OK means there is more to do. A body cut short ends the loop with Z_BUF_ERROR instead of
    // Z_STREAM_END, and so is refused below.
    while (result == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = inflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("not gzip");
    return out;
  }
  // A coding the tests do not know fails the test here.
  EXPECT_EQ(coding, "");
  return response.body;
}

// The frames as the plugin delivers them, read in this process.
std::vector<std::vector<int32_t>> pluginFrames(const std::string& master) {
  // Static, so the library is loaded once and shared by the tests of this process.
  static const Plugin plugin(TARVIC_PLUGIN_PATH);
  const PluginCollection collection(plugin, master);
  std::vector<std::vector<int32_t>> frames;
  // Frames are numbered from 1 but stored from 0: frame n is found at index n - 1 in the tests.
  for (int n = 1; n <= collection.header().numberOfFrames; ++n) {
    frames.emplace_back(collection.pixelsPerFrame());
    EXPECT_EQ(collection.readFrame(n, frames.back().data()), 0);
  }
  return frames;
}

// The value of a number field of a flat JSON object.
double jsonField(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
  return std::stod(json.substr(at + name.size() + 3));
}

// Width and height differ, so that an exchange of the two shows.
const int WIDTH = 70;
const int HEIGHT = 52;

fixture::Files collection() {
  return fixture::make("view-api", {"--width", std::to_string(WIDTH), "--height", std::to_string(HEIGHT), "--frames",
                                    "7", "--frames-per-file", "3", "--filter", "bitshuffle", "--geometry"});
}

// The expected frames are read before the server starts. The header is checked first, then five
// clients with different Accept-Encoding values ask for all seven frames at the same time.
TEST(ViewApi, EveryFrameIsThePluginsPlainAndCompressedOnConnectionsAtOnce) {
  const fixture::Files files = collection();
  const auto expected = pluginFrames(files.master);
  ViewProcess view({files.master});
  // rfind from position 0 tests for a prefix. These two are assertions because the requests below
  // depend on a port and a token cut from this line.
  ASSERT_EQ(view.url().rfind("http://127.0.0.1:", 0), 0u) << view.url();
  ASSERT_EQ(view.token().size(), 64u);

  const httplib::Response header = *view.get("/api/header");
  EXPECT_EQ(jsonField(header.body, "width"), WIDTH);
  EXPECT_EQ(jsonField(header.body, "height"), HEIGHT);
  EXPECT_EQ(jsonField(header.body, "bytes_per_pixel"), 2);
  EXPECT_EQ(jsonField(header.body, "frames"), 7);
  EXPECT_FLOAT_EQ(static_cast<float>(jsonField(header.body, "pixel_size_x")), 7.5e-05f);
  EXPECT_FLOAT_EQ(static_cast<float>(jsonField(header.body, "pixel_size_y")), 7.25e-05f);
  // The geometry, in the units the names state, as the writer's manifest states it (stored as 4-byte floats).
  const std::pair<const char*, const char*> geometry[] = {
      {"wavelength_A", "geometry_wavelength"},       {"detector_distance_mm", "geometry_distance"},
      {"beam_centre_x_px", "geometry_beam_centre_x"}, {"beam_centre_y_px", "geometry_beam_centre_y"}};
  for (const auto& [name, key] : geometry) {
    EXPECT_FLOAT_EQ(static_cast<float>(jsonField(header.body, name)), std::stof(files.value(key))) << name;
  }
  EXPECT_FLOAT_EQ(static_cast<float>(jsonField(header.body, "pixel_size_x_mm")), 0.075f);
  EXPECT_FLOAT_EQ(static_cast<float>(jsonField(header.body, "pixel_size_y_mm")), 0.0725f);

  // Entry by entry, used holds the coding the answer must have. zstd wins when both are offered,
  // even when listed last, and q=0 rules it out.
  const char* codings[] = {"", "gzip", "zstd", "gzip, deflate, br, zstd", "zstd;q=0, gzip"};
  const char* used[] = {"", "gzip", "zstd", "zstd", "gzip"};
  // The threads only count what went wrong; the one expectation on the count comes after they are
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (size_t c = 0; c < std::size(codings); ++c) {
    // c is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined in this test.
    clients.emplace_back([&, c] {
      for (int n = 1; n <= 7; ++n) {
        const httplib::Result result = view.get("/api/frame/" + std::to_string(n), {{"Accept-Encoding", codings[c]}});
        // The test for a missing result comes first, since the others dereference it.
        if (!result || result->status != 200 || result->get_header_value("Content-Encoding") != used[c] ||
            asPixels(decoded(*result)) != expected[n - 1]) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
}

// For a detector its chains place on an arm, the rings are centred where
// XDS.INP puts ORGX/ORGY, at its distance, not on the stored beam centre.
TEST(ViewApi, TheGeometryOfADetectorOnAnArmIsTheChainsAsInXdsInp) {
  const fixture::Files files = fixture::make("view-two-theta", {"--frames", "2", "--width", "40", "--height", "30",
                                                                "--geometry", "--nxmx", "--chain", "two-theta",
                                                                "--beam-centre", "12,8"});
  ViewProcess view({files.master});
  const std::string header = view.get("/api/header")->body;
  const std::pair<const char*, const char*> placed[] = {{"beam_centre_x_px", "xds_orgx"},
                                                        {"beam_centre_y_px", "xds_orgy"},
                                                        {"detector_distance_mm", "xds_distance"}};
  for (const auto& [name, key] : placed) {
    EXPECT_NEAR(jsonField(header, name), std::stod(files.value(key)), 1e-6) << name << " " << header;
  }
}

TEST(ViewApi, RegionsBlocksSumsAndStatistics) {
  const fixture::Files files = collection();
  const auto frames = pluginFrames(files.master);
  ViewProcess view({files.master});

  const httplib::Response region = *view.get("/api/frame/2?x=5&y=7&w=20&h=3");
  EXPECT_EQ(region.get_header_value("X-Image-Width"), "20");
  EXPECT_EQ(region.get_header_value("X-Image-Height"), "3");
  std::vector<int32_t> expected;
  for (int y = 7; y < 10; ++y) {
    // Pixels lie row by row, so the region's first one is at 7 * 70 + 5 = 495 of frame 2, which is
    // frames[1].
    for (int x = 5; x < 25; ++x) expected.push_back(frames[1][y * WIDTH + x]);
  }
  EXPECT_EQ(asPixels(decoded(region)), expected);

  // The corner region to the frame's end, in blocks of 4 x 4 (the last ones partial).
  const httplib::Response binned = *view.get("/api/frame/3?x=50&y=40&bin=4");
  // From x = 50, 20 of the 70 columns are left, which makes 5 blocks; from y = 40, 12 of the 52
  // rows make 3.
  EXPECT_EQ(binned.get_header_value("X-Image-Width"), "5");
  EXPECT_EQ(binned.get_header_value("X-Image-Height"), "3");
  EXPECT_EQ(asPixels(decoded(binned)), binBlocks(cutRegion(frames[2].data(), WIDTH, 50, 40, 20, 12), 4).pixels);

  // sum=4 from frame 4 means frames 4 to 7, the last four of the collection.
  FrameSum added(frames[3].size());
  for (int n = 4; n <= 7; ++n) added.add(frames[n - 1].data());
  const std::vector<int32_t> sum = added.pixels();
  EXPECT_EQ(asPixels(decoded(*view.get("/api/frame/4?sum=4", {{"Accept-Encoding", "zstd"}}))), sum);

  // Statistics, against those worked out here from the sorted counts.
  for (const std::string query : {"", "?sum=4"}) {
    const std::vector<int32_t>& pixels = query.empty() ? frames[3] : sum;
    std::vector<int32_t> counted;
    size_t minus1 = 0, minus2 = 0;
    for (int32_t value : pixels) {
      if (value == -1) ++minus1;
      else if (value == -2) ++minus2;
      else counted.push_back(value);
    }
    std::sort(counted.begin(), counted.end());
    // Nearest rank, rounded up: of 10 counts the 99th percentile is at (10 * 990 + 999) / 1000 - 1
    // = 9, the largest. There must be at least one count, or the index wraps round.
    const auto rank = [&](size_t perMille) { return counted[(counted.size() * perMille + 999) / 1000 - 1]; };
    const std::string stats = view.get("/api/frame/4/stats" + query)->body;
    SCOPED_TRACE(stats);
    EXPECT_EQ(jsonField(stats, "minimum"), counted.front());
    EXPECT_EQ(jsonField(stats, "maximum"), counted.back());
    // The start value 0.0 makes the sum a double, which an int could not hold for large counts.
    EXPECT_NEAR(jsonField(stats, "mean"), std::accumulate(counted.begin(), counted.end(), 0.0) / static_cast<double>(counted.size()), 1e-9);
    EXPECT_EQ(jsonField(stats, "percentile_50"), rank(500));
    EXPECT_EQ(jsonField(stats, "percentile_99"), rank(990));
    EXPECT_EQ(jsonField(stats, "percentile_99_9"), rank(999));
    EXPECT_EQ(jsonField(stats, "marked_minus_1"), minus1);
    EXPECT_EQ(jsonField(stats, "marked_minus_2"), minus2);
    // Without marked pixels in the fixture, the checks that they are left out would prove nothing.
    EXPECT_GT(minus1 + minus2, 0u);
  }
}

// A 16-bit body carries counts up to 65533 as they are and -1 and -2 as
// 65535 and 65534; bits=auto sends it where every pixel fits and says which.
TEST(ViewApi, SixteenBitBodiesWhereThePixelsFit) {
  const fixture::Files files = collection();
  const auto frames = pluginFrames(files.master);
  ViewProcess view({files.master});
  auto as16 = [](const std::string& body) {
    std::vector<int32_t> pixels(body.size() / 2);
    for (size_t i = 0; i < pixels.size(); ++i) {
      uint16_t value;
      std::memcpy(&value, body.data() + 2 * i, 2);
      pixels[i] = value == 65535 ? -1 : value == 65534 ? -2 : value;
    }
    return pixels;
  };
  // The fixture's frames hold counts up to 65534 (a 16-bit type's highest
  // valid count): a region without one fits, the whole frame does not.
  int fitting = -1;
  for (int y = 0; y < HEIGHT && fitting < 0; ++y) {
    const auto row = frames[0].begin() + y * WIDTH;
    if (std::all_of(row, row + WIDTH, [](int32_t v) { return v <= 65533; })) fitting = y;
  }
  ASSERT_GE(fitting, 0);
  ASSERT_TRUE(std::any_of(frames[0].begin(), frames[0].end(), [](int32_t v) { return v > 65533; }));
  const std::string row = "/api/frame/1?y=" + std::to_string(fitting) + "&h=1";
  for (const std::string bits : {"16", "auto"}) {
    const httplib::Response fits = *view.get(row + "&bits=" + bits, {{"Accept-Encoding", "zstd"}});
    EXPECT_EQ(fits.get_header_value("X-Image-Bits"), "16");
    EXPECT_EQ(as16(decoded(fits)), std::vector<int32_t>(frames[0].begin() + fitting * WIDTH,
                                                          frames[0].begin() + (fitting + 1) * WIDTH));
  }
  const httplib::Response whole = *view.get("/api/frame/1?bits=auto");
  EXPECT_EQ(whole.get_header_value("X-Image-Bits"), "32");
  EXPECT_EQ(asPixels(decoded(whole)), frames[0]);
  const httplib::Response refused = *view.get("/api/frame/1?bits=16");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("the pixels do not fit 16 bits"), std::string::npos) << refused.body;
  EXPECT_EQ(jsonField(view.get("/api/header")->body, "overload"), std::stod(files.value("geometry_count_cutoff")));
}

// The token goes in the query or in the page's header, never in a cookie: a
// browser sends the cookies of 127.0.0.1 to every port of it.
TEST(ViewApi, EveryRequestNeedsTheTokenInTheQueryOrTheHeader) {
  const fixture::Files files = collection();
  ViewProcess view({files.master});
  const std::string oldCookie = "tarvic_token_" + std::to_string(view.port()) + "=" + view.token();
  for (const std::string path : {"/", "/view.js", "/api/header", "/api/frame/1", "/api/frame/1/stats"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(view.get(path, {}, false)->status, 403);
    EXPECT_EQ(view.get(path + "?token=" + std::string(64, '0'), {}, false)->status, 403);
    EXPECT_EQ(view.get(path, {{"X-Tarvic-Token", view.token().substr(1)}}, false)->status, 403);
    EXPECT_EQ(view.get(path, {{"Cookie", oldCookie}}, false)->status, 403);
    EXPECT_EQ(view.get(path, {{"X-Tarvic-Token", view.token()}}, false)->status, 200);
    EXPECT_EQ(view.get(path)->status, 200);
  }
  // The page names its own files with the token, so that the browser's
  // requests for them carry it, and sets no cookie.
  const httplib::Response page = *view.get("/");
  EXPECT_FALSE(page.has_header("Set-Cookie"));
  EXPECT_NE(page.body.find("\"view.js?token=" + view.token() + "\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"view.css?token=" + view.token() + "\""), std::string::npos) << page.body;
}

TEST(ViewApi, FailuresCarryThePluginsErrorCodeAndLine) {
  const fixture::Files files =
      fixture::make("view-missing", {"--frames", "7", "--frames-per-file", "2", "--missing-data-file", "2"});
  ViewProcess view({files.master});
  struct Case {
    std::string path;
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"/api/frame/8", 404, "\"error_code\":-"},
      {"/api/frame/0/stats", 404, "\"line\":\"TARVIC ERROR"},
      {"/api/frame/3", 500, "\"line\":\"TARVIC ERROR"},  // in the deleted data file
      {"/api/frame/1?sum=3", 500, "\"frame\":3"},
      {"/api/frame/6?sum=3", 400, "sum must stay in the collection: frames 6 to 8 reach past the last frame, 7"},
      {"/api/frame/1?bin=13", 400, "bin must be an integer from 1 to 12"},  // a frame of 12 x 10
      {"/api/frame/1?x=4&y=2&w=3&h=5&bin=6", 400, "bin must be an integer from 1 to 5"},
      {"/api/frame/1?bits=8", 400, "bits must be 32, 16 or auto"},
      {"/api/frame/99999999999", 404, "no frame"},
      {"/api/frame/1?bin=0", 400, "bin must be"},
      {"/api/frame/1?x=12", 400, "x must be"},
      {"/api/frame/1?x=2&w=11", 400, "w must be"},
      {"/api/frame/1?sum=two", 400, "sum must be"},
      {"/api/frame/-1", 404, ""},
      {"/api/files", 404, ""},
      {"/../master.h5", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Result result = view.get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_NE(result->body.find(c.body), std::string::npos) << result->body;
  }
  EXPECT_EQ(view.get("/api/frame/2")->status, 200);  // the frames before the missing file still come
  const std::string header = view.get("/api/header")->body;
  EXPECT_EQ(header.find("wavelength"), std::string::npos) << header;  // none in this master
  EXPECT_EQ(header.find("overload"), std::string::npos) << header;
}

TEST(ViewCommand, ListensOnThePortAskedFor) {
  const fixture::Files files = collection();
  int port = 0;
  {
    // The first server chooses the port itself. The inner scope ends it, and waits for its end,
    // before the second is told to listen on the same port.
    ViewProcess first({files.master});
    port = first.port();
  }
  ViewProcess view({files.master, "--port", std::to_string(port), "--bind", "127.0.0.1"});
  EXPECT_EQ(view.port(), port);
  EXPECT_EQ(view.get("/api/header")->status, 200);
}

}  // namespace
