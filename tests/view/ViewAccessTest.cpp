// Who can reach tarvic view's frames on a shared machine: only requests for
// the address it printed, on the port it alone listens on; clients that send
// slowly do not keep its owner waiting; --open hands the browser a file
// only the user can read, the token on no command line and in no
// environment; an address other than the loopback is named and warned of.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tools/RunCommand.h"
#include "view/ViewProcess.h"

namespace {

fixture::Files collection() { return fixture::make("view-access", {"--frames", "3", "--frames-per-file", "2"}); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request whose Host header names the server as another machine would
// (a page of elsewhere whose name was made to point here) is refused; the
// address served, and the loopback names an ssh forward is reached by, are
// answered.
TEST(ViewAccess, OnlyTheAddressServedInTheHostHeader) {
  const fixture::Files files = collection();
  ViewProcess view({files.master});
  const std::string port = std::to_string(view.port());
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"localhost:8080", 200},  // forwarded from another local port
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost.evil.example:" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const httplib::Result result = view.get("/api/header", {{"Host", c.host}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
}

// A second server of the same port is refused (exit status 3) instead of
// taking a share of the first one's connections.
TEST(ViewAccess, ABusyPortIsRefused) {
  const fixture::Files files = collection();
  ViewProcess first({files.master});
  ViewProcess second({files.master, "--port", std::to_string(first.port())});
  ASSERT_EQ(second.url(), "") << "the second server listens too";
  EXPECT_EQ(second.exitStatus(), 3);
  EXPECT_NE(second.errors().find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())),
            std::string::npos)
      << second.errors();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.get("/api/header")->status, 200);
}

// 64 clients that send their request a byte every 2 s hold no worker: the
// owner's requests are answered meanwhile, and each slow client is dropped
// when its header has not come within a few seconds.
TEST(ViewAccess, SlowClientsDoNotKeepTheOwnerWaiting) {
  const fixture::Files files = collection();
  ViewProcess view({files.master});
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(view.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  std::thread drip([&] {
    const std::string request = "GET /api/frame/1?token=" + view.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<bool> open(slow.size(), true);
    for (size_t sent = 0; !done && sent < request.size(); ++sent) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && send(slow[i], &request[sent], 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          ++dropped;
        }
      }
      for (int tick = 0; tick < 20 && !done; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::Client owner("127.0.0.1", view.port());
  owner.set_connection_timeout(5);
  owner.set_read_timeout(5);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const httplib::Result result = owner.Get("/api/frame/1?token=" + view.token());
    EXPECT_TRUE(result && result->status == 200) << "request " << i;
  }
  // Each slow client reads the end of its connection once its time is up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const int fd : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    timeval wait{0, std::max<long>(1000, static_cast<long>(left.count()))};
    wait.tv_sec = wait.tv_usec / 1000000;
    wait.tv_usec %= 1000000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  }
  done = true;
  drip.join();
  for (const int fd : slow) close(fd);
}

// --open hands the browser the name of a file only the user can read, which
// goes on to the URL; the token is neither on its command line nor in its
// environment. The file goes when the server stops.
TEST(ViewAccess, OpenHandsTheBrowserAFileOnlyTheUserCanRead) {
  const fixture::Files files = collection();
  const std::string dir = fixture::scratchDir("view-open");
  const std::string browser = dir + "/browser";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir << "/arguments.part\nenv > " << dir
           << "/environment\nmv " << dir << "/arguments.part " << dir << "/arguments\n";
  }
  chmod(browser.c_str(), 0755);
  std::string handed;
  {
    ViewProcess view({files.master, "--open"}, {"BROWSER=" + browser, "XDG_RUNTIME_DIR=" + dir});
    for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/arguments"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string arguments = readFile(dir + "/arguments");
    ASSERT_EQ(arguments.rfind("file://" + dir + "/", 0), 0u) << arguments;
    EXPECT_EQ(arguments.find(view.token()), std::string::npos) << arguments;
    EXPECT_EQ(readFile(dir + "/environment").find(view.token()), std::string::npos);
    handed = arguments.substr(std::strlen("file://"), arguments.size() - std::strlen("file://") - 1);
    EXPECT_NE(readFile(handed).find("url=" + view.url() + "\""), std::string::npos) << readFile(handed);
    struct stat file {}, folder{};
    ASSERT_EQ(lstat(handed.c_str(), &file), 0);
    ASSERT_EQ(lstat(std::filesystem::path(handed).parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_uid, geteuid());
    if (geteuid() == 0) {  // another user of the machine cannot read it (but can read what all can)
      const auto asNobody = [](const std::string& path) {
        return std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups cat " + path + " >/dev/null 2>&1").c_str());
      };
      EXPECT_EQ(asNobody("/etc/passwd"), 0);
      EXPECT_NE(asNobody(handed), 0);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(handed));
}

// Listening on every address, the URL names one others use, not 0.0.0.0, and
// a warning says that the frames are open to the network over plain HTTP; on
// the loopback, nothing is said.
TEST(ViewAccess, AnAddressOtherThanTheLoopbackIsNamedAndWarnedOf) {
  const fixture::Files files = collection();
  {
    ViewProcess view({files.master, "--bind", "0.0.0.0"});
    EXPECT_EQ(view.url().find("0.0.0.0"), std::string::npos) << view.url();
    EXPECT_EQ(view.url().rfind("http://", 0), 0u) << view.url();
    const std::string host = view.url().substr(7, view.url().find("/?") - 7);
    EXPECT_EQ(view.get("/api/header", {{"Host", host}})->status, 200) << host;
    EXPECT_NE(view.errors().find("warning"), std::string::npos);
    EXPECT_NE(view.errors().find("plain HTTP"), std::string::npos) << view.errors();
  }
  ViewProcess view({files.master});
  EXPECT_EQ(view.get("/api/header")->status, 200);
  EXPECT_EQ(view.errors(), "");
}

}  // namespace
