#include "tools/View.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "tools/CheckedOutput.h"
#include "tools/Json.h"
#include "tools/PixelSum.h"
#include "tools/ToolError.h"
#include "tools/ViewConnections.h"
#include "tools/ViewImage.h"
#include "tools/ViewPage.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames are served as the host's int32 values");

extern char** environ;

namespace {

// Requests served at once (a browser keeps up to six connections open).
constexpr size_t WORKERS = 16;
// The header the page sends the token in.
constexpr const char* TOKEN_HEADER = "X-Tarvic-Token";
// Images built at once (each holds up to a few frames' pixels).
constexpr int IMAGE_BUILDS = 4;
// Frames kept after they were read, for the statistics of the frame just
// served and for a page going back and forth.
constexpr size_t CACHED_FRAMES = 8;
constexpr int MAX_SUM = 1000;
constexpr int MAX_BIN = 1024;
// Requests are GETs: no body, a bounded line and header.
constexpr size_t MAX_BODY = 1024;
// Threads that compress one body with zstd (a 4-Mpixel frame in about a
// quarter of the time one takes).
constexpr int ZSTD_WORKERS = 4;
// Frame bodies smaller than this go uncompressed.
constexpr size_t COMPRESS_FROM = 4096;

using Frame = std::shared_ptr<const std::vector<int32_t>>;

// The pixels a request asks for.
struct ServedImage {
  int width;
  int height;
  Frame pixels;
};

// The largest count a 16-bit body carries: above it, the two marks.
constexpr int32_t MAX_16_BIT_COUNT = 65533;
constexpr uint16_t MINUS_1_16_BIT = 65535;
constexpr uint16_t MINUS_2_16_BIT = 65534;

// A request the server refuses, with its HTTP status.
struct RequestRefused {
  int status;
  std::string message;
};

// A frame the plugin could not read: its error flag and lines.
struct FrameFailed {
  int frame;
  int errorFlag;
  std::vector<std::string> lines;
};

// The frames, read through the plugin on any number of threads, the last few
// kept. A frame that fails is read again on its own, with the plugin's lines
// collected (the standard error stream is process-wide, so no other frame is
// read meanwhile).
class FrameReader {
 public:
  explicit FrameReader(const PluginCollection& collection) : collection_(collection) {}

  Frame read(int frame) {
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == frame) {
          cache_.splice(cache_.begin(), cache_, it);
          return it->second;
        }
      }
    }
    auto pixels = std::make_shared<std::vector<int32_t>>(collection_.pixelsPerFrame());
    int errorFlag = 0;
    {
      std::shared_lock<std::shared_mutex> lock(readMutex_);
      errorFlag = collection_.readFrame(frame, pixels->data());
    }
    if (errorFlag != 0) {
      std::unique_lock<std::shared_mutex> lock(readMutex_);
      PluginReport report = collection_.readFrameCollectingMessages(frame, pixels->data());
      if (report.errorFlag != 0) throw FrameFailed{frame, report.errorFlag, report.lines};
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.emplace_front(frame, pixels);
    if (cache_.size() > CACHED_FRAMES) cache_.pop_back();
    return pixels;
  }

 private:
  const PluginCollection& collection_;
  std::shared_mutex readMutex_;
  std::mutex cacheMutex_;
  std::list<std::pair<int, Frame>> cache_;
};

// At most `count` holders at once.
class Semaphore {
 public:
  explicit Semaphore(int count) : count_(count) {}
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int count_;
};

// 32 bytes from the system's random source, in hexadecimal.
std::string randomToken() {
  unsigned char bytes[32];
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  if (got < sizeof bytes) throw ToolError(EXIT_ENVIRONMENT, "cannot read the system's random source /dev/urandom");
  std::string token;
  for (const unsigned char byte : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    token += hex;
  }
  return token;
}

// Compares in a time that does not depend on where the texts differ.
bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// Whether the Accept-Encoding header names `coding` without q=0.
bool accepts(const httplib::Request& request, const std::string& coding) {
  std::istringstream codings(request.get_header_value("Accept-Encoding"));
  std::string item;
  while (std::getline(codings, item, ',')) {
    const size_t start = item.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const size_t end = item.find_first_of(" ;", start);
    if (item.substr(start, end - start) != coding) continue;
    const size_t q = item.find("q=", start);
    return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
  }
  return false;
}

std::string zstdCompressed(const char* data, size_t size) {
  const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
  // Ignored where libzstd was built without threads.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, ZSTD_WORKERS);
  std::string out(ZSTD_compressBound(size), '\0');
  const size_t written = ZSTD_compress2(context.get(), &out[0], out.size(), data, size);
  if (ZSTD_isError(written)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

std::string gzipCompressed(const char* data, size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start a gzip stream");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(size)), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("zlib: gzip compression failed");
  return out;
}

// `size` bytes at `data`, which `owner` keeps, as the body: as they are or
// compressed as the client accepts it (zstd first). The body is written from
// those bytes or the compressed ones themselves, which the response holds
// until it is sent.
void setBody(const httplib::Request& request, httplib::Response& response, const char* data, size_t size,
             std::shared_ptr<const void> owner) {
  response.set_header("Vary", "Accept-Encoding");
  if (size >= COMPRESS_FROM && (accepts(request, "zstd") || accepts(request, "gzip"))) {
    const bool zstd = accepts(request, "zstd");
    response.set_header("Content-Encoding", zstd ? "zstd" : "gzip");
    auto compressed = std::make_shared<const std::string>(zstd ? zstdCompressed(data, size) : gzipCompressed(data, size));
    data = compressed->data();
    size = compressed->size();
    owner = compressed;
  }
  response.set_content_provider(size, "application/octet-stream",
                                [owner, data](size_t offset, size_t length, httplib::DataSink& sink) {
                                  return sink.write(data + offset, length);
                                });
}

// The pixels as 16-bit values (counts up to MAX_16_BIT_COUNT, the marks as
// MINUS_1_16_BIT and MINUS_2_16_BIT), or nothing when one does not fit.
std::optional<std::vector<uint16_t>> as16Bit(const std::vector<int32_t>& pixels) {
  std::vector<uint16_t> values(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int32_t value = pixels[i];
    if (value >= 0 && value <= MAX_16_BIT_COUNT) {
      values[i] = static_cast<uint16_t>(value);
    } else if (value == -1 || value == -2) {
      values[i] = value == -1 ? MINUS_1_16_BIT : MINUS_2_16_BIT;
    } else {
      return std::nullopt;
    }
  }
  return values;
}

void setError(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  Json json;
  json.beginObject().key("error").value(message).endObject();
  response.set_content(json.text(), "application/json");
}

// A query parameter that is a decimal integer from `low` to `high`, or
// `fallback` when it is absent.
int integerParameter(const httplib::Request& request, const char* name, int fallback, int low, int high) {
  if (!request.has_param(name)) return fallback;
  const std::string text = request.get_param_value(name);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw RequestRefused{400, std::string(name) + " must be an integer from " + std::to_string(low) + " to " +
                                  std::to_string(high) + ", not '" + text + "'"};
  }
  return static_cast<int>(value);
}

int frameNumber(const httplib::Request& request) {
  const std::string text = request.matches[1];
  if (text.size() > 9) throw RequestRefused{404, "no frame " + text};
  return std::stoi(text);
}

class ViewServer {
 public:
  ViewServer(const PluginCollection& collection, const Geometry& geometry, const std::string& token,
             const ServedHosts& hosts)
      : header_(collection.header()), geometry_(geometry), frames_(collection), token_(token), hosts_(hosts),
        imageBuilds_(IMAGE_BUILDS) {}

  void route(httplib::Server& server) {
    server.set_payload_max_length(MAX_BODY);
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
      std::string message = "the server failed";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message += std::string(": ") + e.what();
      } catch (...) {
      }
      setError(response, 500, message);
    });
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      // A name of another server in Host is a page of elsewhere that had its
      // name point to this machine.
      if (request.get_header_value_count("Host") != 1 || !hosts_.accepts(request.get_header_value("Host"))) {
        setError(response, 403, "this server answers only for the address it printed");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (authorised(request)) return httplib::Server::HandlerResponse::Unhandled;
      setError(response, 403, "this server wants the token it printed with its URL");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      servePage(request, response, "/index.html");
    });
    server.Get("/[a-z]+\\.(html|js|css)", [this](const httplib::Request& request, httplib::Response& response) {
      servePage(request, response, request.path);
    });
    server.Get("/api/header", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(headerJson(), "application/json");
    });
    server.Get("/api/frame/([0-9]+)", [this](const httplib::Request& request, httplib::Response& response) {
      answer(response, [&] {
        const std::string bits = request.has_param("bits") ? request.get_param_value("bits") : "32";
        if (bits != "32" && bits != "16" && bits != "auto") {
          throw RequestRefused{400, "bits must be 32, 16 or auto, not '" + bits + "'"};
        }
        const ServedImage image = requestedImage(request);
        response.set_header("X-Image-Width", std::to_string(image.width));
        response.set_header("X-Image-Height", std::to_string(image.height));
        if (bits != "32") {
          if (auto values = as16Bit(*image.pixels)) {
            response.set_header("X-Image-Bits", "16");
            auto owner = std::make_shared<const std::vector<uint16_t>>(std::move(*values));
            setBody(request, response, reinterpret_cast<const char*>(owner->data()), owner->size() * sizeof(uint16_t),
                    owner);
            return;
          }
          if (bits == "16") {
            throw RequestRefused{400, "the pixels do not fit 16 bits (counts up to " +
                                          std::to_string(MAX_16_BIT_COUNT) + ", -1 and -2): ask for bits=32 or auto"};
          }
        }
        response.set_header("X-Image-Bits", "32");
        setBody(request, response, reinterpret_cast<const char*>(image.pixels->data()),
                image.pixels->size() * sizeof(int32_t), image.pixels);
      });
    });
    server.Get("/api/frame/([0-9]+)/stats", [this](const httplib::Request& request, httplib::Response& response) {
      answer(response, [&] { response.set_content(statsJson(imageStats(*requestedImage(request).pixels)), "application/json"); });
    });
  }

 private:
  // The token in the query (the page's address, a script's request) or in
  // the header the page sends it in. No cookie: a browser sends the cookies
  // of 127.0.0.1 to every port of it.
  bool authorised(const httplib::Request& request) const {
    return (request.has_param("token") && sameText(request.get_param_value("token"), token_)) ||
           (request.get_header_value_count(TOKEN_HEADER) == 1 &&
            sameText(request.get_header_value(TOKEN_HEADER), token_));
  }

  // The page's own files. The page names the others with the token in their
  // query, so that the browser's requests for them carry it.
  void servePage(const httplib::Request&, httplib::Response& response, const std::string& path) {
    for (size_t i = 0; i < PAGE_FILE_COUNT; ++i) {
      if (path != PAGE_FILES[i].path) continue;
      response.set_header("Cache-Control", "no-store");
      std::string content(PAGE_FILES[i].data, PAGE_FILES[i].size);
      if (path == "/index.html") {
        for (size_t j = 0; j < PAGE_FILE_COUNT; ++j) {
          const std::string name = "\"" + std::string(PAGE_FILES[j].path + 1) + "\"";
          const std::string named = "\"" + std::string(PAGE_FILES[j].path + 1) + "?token=" + token_ + "\"";
          for (size_t at = content.find(name); at != std::string::npos; at = content.find(name, at + named.size())) {
            content.replace(at, name.size(), named);
          }
        }
      }
      response.set_content(content, PAGE_FILES[i].contentType);
      return;
    }
    setError(response, 404, "no such page: " + path);
  }

  // Runs `build`; a refused request or a frame that failed becomes the
  // response's error.
  template <typename Build>
  void answer(httplib::Response& response, Build build) {
    response.set_header("Cache-Control", "no-store");
    try {
      build();
    } catch (const RequestRefused& refused) {
      setError(response, refused.status, refused.message);
    } catch (const FrameFailed& failure) {
      const bool outside = failure.frame < 1 || failure.frame > header_.numberOfFrames;
      response.status = outside ? 404 : 500;
      std::string line = failure.lines.empty() ? "" : failure.lines.back();
      for (const std::string& each : failure.lines) {
        if (each.rfind("TARVIC ERROR", 0) == 0) {
          line = each;
          break;
        }
      }
      Json json;
      json.beginObject().key("frame").value(failure.frame).key("error_code").value(failure.errorFlag);
      json.key("line").value(line).key("lines").beginArray();
      for (const std::string& each : failure.lines) json.value(each);
      json.endArray().endObject();
      response.set_content(json.text(), "application/json");
    }
  }

  // Frames N to N+sum-1 summed, cut to the region asked for, binned; a whole
  // frame is the one read.
  ServedImage requestedImage(const httplib::Request& request) {
    const int first = frameNumber(request);
    const int width = header_.width;
    const int height = header_.height;
    const int sum = integerParameter(request, "sum", 1, 1, MAX_SUM);
    const int x = integerParameter(request, "x", 0, 0, width - 1);
    const int y = integerParameter(request, "y", 0, 0, height - 1);
    const int w = integerParameter(request, "w", width - x, 1, width - x);
    const int h = integerParameter(request, "h", height - y, 1, height - y);
    const int bin = integerParameter(request, "bin", 1, 1, std::min(MAX_BIN, std::max(w, h)));
    if (first > INT_MAX - (sum - 1)) throw RequestRefused{404, "no frame " + std::to_string(first)};
    if (first >= 1 && first <= header_.numberOfFrames && first + (sum - 1) > header_.numberOfFrames) {
      throw RequestRefused{400, "sum must stay in the collection: frames " + std::to_string(first) + " to " +
                                    std::to_string(first + sum - 1) + " reach past the last frame, " +
                                    std::to_string(header_.numberOfFrames)};
    }
    imageBuilds_.acquire();
    try {
      const Frame frame = frames_.read(first);
      if (sum == 1 && w == width && h == height && bin == 1) {
        imageBuilds_.release();
        return {width, height, frame};
      }
      ViewImage image;
      if (sum == 1) {
        image = cutRegion(frame->data(), width, x, y, w, h);
      } else {
        FrameSum total(frame->size());
        total.add(frame->data());
        for (int n = first + 1; n < first + sum; ++n) total.add(frames_.read(n)->data());
        image = cutRegion(total.pixels().data(), width, x, y, w, h);
      }
      if (bin > 1) image = binBlocks(image, bin);
      imageBuilds_.release();
      return {image.width, image.height, std::make_shared<const std::vector<int32_t>>(std::move(image.pixels))};
    } catch (...) {
      imageBuilds_.release();
      throw;
    }
  }

  std::string headerJson() const {
    Json json;
    json.beginObject().key("width").value(header_.width).key("height").value(header_.height);
    json.key("bytes_per_pixel").value(header_.bytesPerPixel);
    json.key("pixel_size_x").value(header_.xPixelSize).key("pixel_size_y").value(header_.yPixelSize);
    json.key("frames").value(header_.numberOfFrames);
    const std::pair<const char*, const GeometryValue*> values[] = {
        {"wavelength_A", &geometry_.wavelength},         {"detector_distance_mm", &geometry_.detectorDistance},
        {"beam_centre_x_px", &geometry_.beamCentreX},    {"beam_centre_y_px", &geometry_.beamCentreY},
        {"pixel_size_x_mm", &geometry_.pixelSizeX},      {"pixel_size_y_mm", &geometry_.pixelSizeY},
    };
    // The values of the geometry the page works out resolutions from, those
    // the master has; a float's digits are more than a resolution needs.
    bool any = false;
    for (const auto& [name, value] : values) {
      if (!*value) continue;
      if (!any) json.key("geometry").beginObject();
      any = true;
      json.key(name).value(static_cast<float>(*value->value));
    }
    if (any) json.endObject();
    // The count from which a pixel is overloaded (XDS's OVERLOAD): the
    // highest valid count, when the master has it.
    if (geometry_.countCutoff) json.key("overload").value(*geometry_.countCutoff.value);
    json.endObject();
    return json.text();
  }

  static std::string statsJson(const ViewStats& stats) {
    Json json;
    json.beginObject().key("pixels").value(stats.counted);
    auto field = [&](const char* name, double value) {
      json.key(name);
      if (stats.counted > 0) {
        json.value(value);
      } else {
        json.null();
      }
    };
    field("minimum", stats.minimum);
    field("maximum", stats.maximum);
    field("mean", stats.mean);
    field("percentile_50", stats.percentile50);
    field("percentile_99", stats.percentile99);
    field("percentile_99_9", stats.percentile999);
    json.key("marked_minus_1").value(stats.markedMinus1).key("marked_minus_2").value(stats.markedMinus2);
    json.endObject();
    return json.text();
  }

  const Header header_;
  const Geometry geometry_;
  FrameReader frames_;
  const std::string token_;
  const ServedHosts& hosts_;
  Semaphore imageBuilds_;
};

// The page handed to the browser by --open: a file only the user can read,
// in a folder of their own, that goes on to the URL, so that the token is on
// no command line (which every user of the machine can read) and in no
// environment. Removed when the server stops.
class LaunchPage {
 public:
  explicit LaunchPage(const std::string& url) {
    // The user's runtime folder, else the temporary one.
    std::string tried;
    for (const char* base : {static_cast<const char*>(std::getenv("XDG_RUNTIME_DIR")),
                             static_cast<const char*>(std::getenv("TMPDIR")), "/tmp"}) {
      if (base == nullptr || *base != '/') continue;
      std::string folder = std::string(base) + "/tarvic-view-XXXXXX";
      if (mkdtemp(&folder[0]) != nullptr) {
        folder_ = folder;
        break;
      }
      tried += (tried.empty() ? "" : ", ") + std::string(base) + " (" + std::strerror(errno) + ")";
    }
    if (folder_.empty()) throw ToolError(EXIT_ENVIRONMENT, "cannot make a folder for the browser's page in " + tried);
    path_ = folder_ + "/open.html";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      rmdir(folder_.c_str());
      throw ToolError(EXIT_ENVIRONMENT, "cannot write " + path_ + ": " + std::strerror(errno));
    }
    // The URL holds only letters, digits and :/.?=[] : nothing to escape.
    const std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n"
                             "<title>tarvic view</title></head>\n"
                             "<body><p><a href=\"" + url + "\">tarvic view</a></p></body></html>\n";
    try {
      writeAll(fd, page, path_);
    } catch (...) {
      ::close(fd);
      remove();
      throw;
    }
    ::close(fd);
  }
  ~LaunchPage() { remove(); }
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;

  std::string url() const { return "file://" + path_; }

 private:
  void remove() {
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  std::string folder_;
  std::string path_;
};

// Starts the user's browser on `url` without waiting for it.
void openBrowser(const std::string& url) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const char* program = std::getenv("BROWSER");
  if (program == nullptr || *program == '\0') program = "xdg-open";
  std::vector<char*> argv = {const_cast<char*>(program), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, &attributes, argv.data(), environ) != 0) {
    std::cerr << "tarvic: cannot start a browser (" << program << "); open the URL yourself\n";
  }
  posix_spawnattr_destroy(&attributes);
}

}  // namespace

void serveView(const PluginCollection& collection, const Geometry& geometry, const ViewOptions& options) {
  // SIGINT and SIGTERM are taken by this thread alone (sigwait below): every
  // thread the server starts inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string token = randomToken();
  GuardedServer server(WORKERS);
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.bind);
  } else if (!server.bind_to_port(options.bind, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw ToolError(EXIT_ENVIRONMENT, "cannot listen on " + options.bind + (options.port ? " port " + std::to_string(options.port) : ""));
  }
  const ServedHosts hosts(options.bind, port);
  ViewServer view(collection, geometry, token, hosts);
  view.route(server);
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    if (!server.listen_after_bind()) std::cerr << "tarvic: the server stopped listening\n";
    ended = true;
    if (!stopping) kill(getpid(), SIGTERM);  // wakes the sigwait below when the server ends on its own
  });
  const auto stop = [&] {
    stopping = true;
    server.stop();
    listener.join();
    server.closeConnections();
  };
  // The URL once the server runs, so that stop() finds it running.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://" + hosts.urlAddress() + ":" + std::to_string(port) + "/?token=" + token;
  std::unique_ptr<LaunchPage> launchPage;
  try {
    // The warning before the URL: whoever reads the URL to use the server
    // has the warning on the error stream already.
    if (!hosts.loopback()) {
      std::cerr << "tarvic: warning: listening on " << options.bind << ", open to every machine that reaches this one"
                << " (" << url.substr(0, url.find("/?")) << "): the frames go over plain HTTP, unencrypted,"
                << " with the token their only guard\n";
    }
    // Straight to the standard output, not through std::cout, which the
    // command gathers until it ends.
    writeAll(STDOUT_FILENO, url + "\n", "the standard output");
    if (options.openBrowser) {
      launchPage = std::make_unique<LaunchPage>(url);
      openBrowser(launchPage->url());
    }
  } catch (...) {
    stop();
    throw;
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  stop();
  std::cerr << "tarvic: stopped\n";
}
