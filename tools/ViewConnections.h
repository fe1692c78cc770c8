#pragma once
// The connections of tarvic view's HTTP server. A connection gets one of the
// workers only once the header of its request has come whole: until then a
// single thread collects the bytes of every waiting connection and closes
// one whose header has not come within HEADER_SECONDS, so clients that send
// slowly, or connect and send nothing, hold no worker and cannot keep the
// owner's requests waiting. After an answer, a connection kept alive waits
// there again for its next request.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

class GuardedServer : public httplib::Server {
 public:
  // The time a request's header (and its short body) has to come in, from
  // the moment the connection is accepted or its last answer was sent.
  static constexpr int HEADER_SECONDS = 5;
  // Connections open at once: waiting for their header, waiting for a
  // worker, or served; past that the one waiting longest for its header is
  // closed.
  static constexpr size_t MAX_CONNECTIONS = 256;
  // The longest header taken.
  static constexpr size_t MAX_HEADER_BYTES = 16384;

  explicit GuardedServer(size_t workers);
  ~GuardedServer() override;

  // Ends the threads and closes every connection; called after stop().
  void closeConnections();

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd = -1;
    std::string bytes;  // received and not yet parsed
    Clock::time_point deadline;
  };

  // Called by the listener for each accepted connection.
  bool process_and_close_socket(socket_t sock) override;

  void admit(Connection connection);
  void collectHeaders();
  void work();
  void serve(Connection connection);
  void close(Connection& connection);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Connection> incoming_;  // accepted or answered, for the collecting thread
  std::list<Connection> waiting_;     // for their header, oldest first; the collecting thread's alone
  std::deque<Connection> complete_;   // header whole, for a worker
  size_t served_ = 0;                 // in the workers' hands
  bool stopping_ = false;
  int wake_[2] = {-1, -1};  // a pipe that wakes the collecting thread
  std::thread collector_;
  std::vector<std::thread> workers_;
};

// Where the server is reached: the Host headers it answers, and the address
// its printed URL names.
class ServedHosts {
 public:
  // `bind` as given with --bind, `port` the one listened on.
  ServedHosts(const std::string& bind, int port);

  // The address bound is this machine's alone (127.0.0.0/8, ::1, localhost).
  bool loopback() const { return loopback_; }
  // The address others use: the one bound, or for 0.0.0.0 and :: the first
  // of the machine's other addresses (else its name).
  const std::string& urlAddress() const { return urlAddress_; }

  // A Host header of this server: the address bound (for 0.0.0.0 and ::,
  // any of the machine's addresses or its name) with the port, or a loopback
  // name (localhost, 127.0.0.1, [::1]) with any port, as a forwarded port is
  // reached by.
  bool accepts(const std::string& host) const;

 private:
  std::vector<std::string> names_;  // lower case; IPv6 addresses in brackets
  int port_;
  bool loopback_;
  std::string urlAddress_;
};
