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
  std::memcpy(pixels.data(), body.data(), pixels.size() * 4);
  return pixels;
}

std::string decoded(const httplib::Response& response) {
  const std::string coding = response.get_header_value("Content-Encoding");
  if (coding == "zstd") {
    std::string out(ZSTD_getFrameContentSize(response.body.data(), response.body.size()), '\0');
    const size_t size = ZSTD_decompress(&out[0], out.size(), response.body.data(), response.body.size());
    if (ZSTD_isError(size)) throw std::runtime_error("not zstd");
    return out;
  }
  if (coding == "gzip") {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(response.body.data()));
    stream.avail_in = static_cast<uInt>(response.body.size());
    int result = Z_OK;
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
  EXPECT_EQ(coding, "");
  return response.body;
}

// The frames as the plugin delivers them, read in this process.
std::vector<std::vector<int32_t>> pluginFrames(const std::string& master) {
  static const Plugin plugin(TARVIC_PLUGIN_PATH);
  const PluginCollection collection(plugin, master);
  std::vector<std::vector<int32_t>> frames;
  for (int n = 1; n <= collection.header().numberOfFrames; ++n) {
    frames.emplace_back(collection.pixelsPerFrame());
    EXPECT_EQ(collection.readFrame(n, frames.back().data()), 0);
  }
  return frames;
}

// The value of a number field of a flat JSON object.
double jsonField(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\": ");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
  return std::stod(json.substr(at + name.size() + 4));
}

const int WIDTH = 70;
const int HEIGHT = 52;

fixture::Files collection() {
  return fixture::make("view-api", {"--width", std::to_string(WIDTH), "--height", std::to_string(HEIGHT), "--frames",
                                    "7", "--frames-per-file", "3", "--filter", "bitshuffle", "--geometry"});
}

TEST(ViewApi, EveryFrameIsThePluginsPlainAndCompressedOnConnectionsAtOnce) {
  const fixture::Files files = collection();
  const auto expected = pluginFrames(files.master);
  ViewProcess view({files.master});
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

  const char* codings[] = {"", "gzip", "zstd", "gzip, deflate, br, zstd", "zstd;q=0, gzip"};
  const char* used[] = {"", "gzip", "zstd", "zstd", "gzip"};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (size_t c = 0; c < std::size(codings); ++c) {
    clients.emplace_back([&, c] {
      for (int n = 1; n <= 7; ++n) {
        const httplib::Result result = view.get("/api/frame/" + std::to_string(n), {{"Accept-Encoding", codings[c]}});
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

TEST(ViewApi, RegionsBlocksSumsAndStatistics) {
  const fixture::Files files = collection();
  const auto frames = pluginFrames(files.master);
  ViewProcess view({files.master});

  const httplib::Response region = *view.get("/api/frame/2?x=5&y=7&w=20&h=3");
  EXPECT_EQ(region.get_header_value("X-Image-Width"), "20");
  EXPECT_EQ(region.get_header_value("X-Image-Height"), "3");
  std::vector<int32_t> expected;
  for (int y = 7; y < 10; ++y) {
    for (int x = 5; x < 25; ++x) expected.push_back(frames[1][y * WIDTH + x]);
  }
  EXPECT_EQ(asPixels(decoded(region)), expected);

  // The corner region to the frame's end, in blocks of 4 x 4 (the last ones partial).
  const httplib::Response binned = *view.get("/api/frame/3?x=50&y=40&bin=4");
  EXPECT_EQ(binned.get_header_value("X-Image-Width"), "5");
  EXPECT_EQ(binned.get_header_value("X-Image-Height"), "3");
  EXPECT_EQ(asPixels(decoded(binned)), binBlocks(cutRegion(frames[2].data(), WIDTH, 50, 40, 20, 12), 4).pixels);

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
    const auto rank = [&](size_t perMille) { return counted[(counted.size() * perMille + 999) / 1000 - 1]; };
    const std::string stats = view.get("/api/frame/4/stats" + query)->body;
    SCOPED_TRACE(stats);
    EXPECT_EQ(jsonField(stats, "minimum"), counted.front());
    EXPECT_EQ(jsonField(stats, "maximum"), counted.back());
    EXPECT_NEAR(jsonField(stats, "mean"), std::accumulate(counted.begin(), counted.end(), 0.0) / static_cast<double>(counted.size()), 1e-9);
    EXPECT_EQ(jsonField(stats, "percentile_50"), rank(500));
    EXPECT_EQ(jsonField(stats, "percentile_99"), rank(990));
    EXPECT_EQ(jsonField(stats, "percentile_99_9"), rank(999));
    EXPECT_EQ(jsonField(stats, "marked_minus_1"), minus1);
    EXPECT_EQ(jsonField(stats, "marked_minus_2"), minus2);
    EXPECT_GT(minus1 + minus2, 0u);
  }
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
      {"/api/frame/8", 404, "\"error_code\": -"},
      {"/api/frame/0/stats", 404, "\"line\": \"TARVIC ERROR"},
      {"/api/frame/3", 500, "\"line\": \"TARVIC ERROR"},  // in the deleted data file
      {"/api/frame/1?sum=3", 500, "\"frame\": 3"},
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
  EXPECT_EQ(view.get("/api/header")->body.find("wavelength"), std::string::npos);  // none in this master
}

TEST(ViewCommand, ListensOnThePortAskedFor) {
  const fixture::Files files = collection();
  int port = 0;
  {
    ViewProcess first({files.master});
    port = first.port();
  }
  ViewProcess view({files.master, "--port", std::to_string(port), "--bind", "127.0.0.1"});
  EXPECT_EQ(view.port(), port);
  EXPECT_EQ(view.get("/api/header")->status, 200);
}

}  // namespace
