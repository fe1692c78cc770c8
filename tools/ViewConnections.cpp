/*
 * Runs the sockets of an HTTP server so that a worker thread is taken only by a request whose
 * header has arrived whole. An accepted socket goes through admit() into incoming_, and a byte
 * written to the wake_ pipe rouses the collecting thread, which moves it to waiting_ or, once its
 * header is whole, to complete_. A worker takes it from there, has the library parse and answer it
 * through a ConnectionStream, and either closes it or admits it again with the bytes read past the
 * request. mutex_ guards incoming_, complete_, served_ and stopping_, while waiting_ belongs to
 * the collecting thread until that is joined. The second half works out which Host headers name
 * this server and which address its URL shows.
 */
#include "tools/ViewConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The upper bound of an hour keeps the count within an int. The cast above drops fractions, so
  // 0.4 ms left gives 0.
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// True when poll reports anything on the socket, an error or a hang-up included, which the
// caller's next recv or send then meets. False means the time ran out or poll itself failed; a
// signal only restarts the wait.
bool waitFor(int fd, short events, int milliseconds) {
  pollfd polled{fd, events, 0};
  int result = 0;
  do {
    result = poll(&polled, 1, milliseconds);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

bool headerComplete(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

// A connection as the HTTP library reads and writes it: the bytes already
// received first, then the socket, read until the request's deadline only;
// what is read past the request stays for the next one.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string bytes, Clock::time_point deadline, int writeMilliseconds)
      : fd_(fd), bytes_(std::move(bytes)), deadline_(deadline), writeMilliseconds_(writeMilliseconds) {}

  // Bytes still in the buffer count as readable without asking the socket, which may have nothing
  // more to deliver.
  bool is_readable() const override {
    return offset_ < bytes_.size() || waitFor(fd_, POLLIN, millisecondsUntil(deadline_));
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeMilliseconds_); }

  ssize_t read(char* data, size_t size) override {
    // The socket is read only when the buffer is used up, so nothing unread is overwritten and
    // offset_ can start again at 0.
    if (offset_ == bytes_.size()) {
      bytes_.clear();
      offset_ = 0;
      if (!waitFor(fd_, POLLIN, millisecondsUntil(deadline_))) return -1;
      char chunk[4096];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      // Nothing is stored here: 0 tells the library that the client has ended its side, and a
      // negative value that the read failed.
      if (got <= 0) return got;
      bytes_.assign(chunk, static_cast<size_t>(got));
    }
    // Hands out at most what is buffered: with 10 bytes held, a read of 4 returns 4 and the next
    // read of 8 returns the remaining 6.
    const size_t taken = std::min(size, bytes_.size() - offset_);
    std::memcpy(data, bytes_.data() + offset_, taken);
    offset_ += taken;
    return static_cast<ssize_t>(taken);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!is_writable()) return -1;
    // MSG_NOSIGNAL turns a write to a client that has gone into an error result; without it
    // SIGPIPE could end the process. The result may be less than size.
    return send(fd_, data, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(fd_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(fd_, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // What was received past the request.
  std::string rest() const { return bytes_.substr(offset_); }

 private:
  // Borrowed: the stream does not close it, so serve() can still keep the connection after the
  // stream is gone.
  const int fd_;
  std::string bytes_;
  size_t offset_ = 0;
  const Clock::time_point deadline_;
  const int writeMilliseconds_;
};

}  // namespace

GuardedServer::GuardedServer(size_t workers) {
  // Each accepted connection goes straight to process_and_close_socket on
  // the listener's thread, which hands it on at once.
  struct AtOnce : httplib::TaskQueue {
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new AtOnce; };
  // The library's own choice, SO_REUSEPORT, would let a second server bind
  // the same port and take a share of its connections.
  set_socket_options([](socket_t sock) {
    // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run are
    // still in TIME_WAIT.
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library states this time in its Keep-Alive answer header, so it has to agree with the time
  // the collecting thread gives.
  keep_alive_timeout_sec_ = HEADER_SECONDS;
  // Both ends are non-blocking: the drain loop in collectHeaders() stops when the pipe is empty,
  // and a writer never hangs on a full one. The pipe must exist before the threads start, as the
  // collecting thread polls it.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  collector_ = std::thread([this] { collectHeaders(); });
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

GuardedServer::~GuardedServer() {
  // The threads have to be joined before the pipe is closed, or the collecting thread could poll a
  // descriptor number already reused.
  closeConnections();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Can be called again, as the destructor does: joined threads are skipped and the lists are empty
// by then.
void GuardedServer::closeConnections() {
  {
    // Set under the mutex so that a worker that has just found nothing to do is already asleep
    // when notify_all comes, and does not miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  ready_.notify_all();
  if (collector_.joinable()) collector_.join();
  // A worker finishes the request in hand first; if it then admits the connection again, admit()
  // sees stopping_ and closes it.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // waiting_ may be touched here only because the collecting thread has been joined above.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& connection : waiting_) close(connection);
  for (Connection& connection : incoming_) close(connection);
  for (Connection& connection : complete_) close(connection);
  waiting_.clear();
  incoming_.clear();
  complete_.clear();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Keeps a program started by this process from inheriting the socket and holding the connection
  // open.
  fcntl(sock, F_SETFD, FD_CLOEXEC);
  admit({sock, "", Clock::now() + std::chrono::seconds(HEADER_SECONDS)});
  return true;
}

// Takes over the descriptor: it is either queued or, once the server is stopping, closed at once.
// Bytes left from an earlier request come along, so a next request already received is found
// without waiting for the socket.
void GuardedServer::admit(Connection connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      close(connection);
      return;
    }
    incoming_.push_back(std::move(connection));
  }
  // The result can be ignored: if the pipe is full, the bytes in it already wake the collecting
  // thread.
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

void GuardedServer::close(Connection& connection) {
  // The -1 set below makes a second close harmless. Moving a Connection copies its fd and leaves
  // the old number behind, so a moved-from entry must be erased, not closed.
  if (connection.fd < 0) return;
  shutdown(connection.fd, SHUT_RDWR);
  ::close(connection.fd);
  connection.fd = -1;
}

// Only this thread touches waiting_.
void GuardedServer::collectHeaders() {
  std::vector<pollfd> polled;
  // polledConnections[i - 1] belongs to polled[i], because entry 0 of polled is the pipe. The
  // iterators stay valid while other list elements are erased.
  std::vector<std::list<Connection>::iterator> polledConnections;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (Connection& connection : incoming_) {
        if (headerComplete(connection.bytes)) {
          complete_.push_back(std::move(connection));
          ready_.notify_one();
        } else {
          waiting_.push_back(std::move(connection));
        }
      }
      incoming_.clear();
      // Counted under the mutex, since workers change complete_ and served_. With 250 waiting, 6
      // complete and 4 served, the total of 260 closes the four oldest waiting; connections with a
      // whole header are not dropped.
      while (waiting_.size() + complete_.size() + served_ > MAX_CONNECTIONS && !waiting_.empty()) {
        close(waiting_.front());
        waiting_.pop_front();
      }
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    polled.assign(1, pollfd{wake_[0], POLLIN, 0});
    polledConnections.clear();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // The deadline is the one set on admission and incoming bytes do not extend it, so a client
      // sending one byte at a time is cut off just the same.
      if (it->deadline <= now) {
        close(*it);
        it = waiting_.erase(it);
        continue;
      }
      earliest = std::min(earliest, it->deadline);
      polled.push_back(pollfd{it->fd, POLLIN, 0});
      polledConnections.push_back(it);
      ++it;
    }
    // One millisecond more makes up for the rounding down in millisecondsUntil; without it the
    // loop would spin through the last fraction before a deadline. With nothing waiting, -1 sleeps
    // until the pipe is written.
    const int timeout = earliest == Clock::time_point::max() ? -1 : millisecondsUntil(earliest) + 1;
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
    if (polled[0].revents != 0) {
      char drained[64];
      // Empties the pipe, so many wake-ups cost one pass; the next turn of the loop looks at
      // stopping_ and incoming_ anyway.
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const auto it = polledConnections[i - 1];
      char chunk[4096];
      // Reads no more than the room left: with 16000 bytes held, at most 384. A header that ends
      // exactly at the limit is still taken, as completeness is tested first.
      const ssize_t got = recv(it->fd, chunk, std::min(sizeof chunk, MAX_HEADER_BYTES - it->bytes.size()), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got > 0) it->bytes.append(chunk, static_cast<size_t>(got));
      if (got > 0 && headerComplete(it->bytes)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor now belongs to complete_, so the entry is erased below without being
        // closed.
        complete_.push_back(std::move(*it));
        ready_.notify_one();
      } else if (got > 0 && it->bytes.size() < MAX_HEADER_BYTES) {
        continue;
      } else {
        close(*it);  // closed by the client, failed, or a header too long
      }
      waiting_.erase(it);
    }
  }
}

void GuardedServer::work() {
  while (true) {
    Connection connection;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !complete_.empty(); });
      if (stopping_) return;
      connection = std::move(complete_.front());
      complete_.pop_front();
      // Raised under the same lock that removes the connection from complete_, so the collecting
      // thread's total does not miss it in between.
      ++served_;
    }
    serve(std::move(connection));
    std::lock_guard<std::mutex> lock(mutex_);
    --served_;
  }
}

void GuardedServer::serve(Connection connection) {
  bool keep = false;
  std::string rest;
  try {
    // The deadline set on admission goes on to cover the body as well. The write timeout is joined
    // into milliseconds: 5 s and 500000 µs give 5500.
    ConnectionStream stream(connection.fd, std::move(connection.bytes), connection.deadline,
                            static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool closedByClient = false;
    keep = process_request(stream, false, closedByClient, nullptr) && !closedByClient;
    rest = stream.rest();
  } catch (...) {
    // An exception leaving a thread's function would end the whole process; here it costs one
    // connection.
    keep = false;
  }
  if (!keep) {
    close(connection);
    return;
  }
  // The same descriptor goes round again with a new deadline, and with the bytes already received
  // of the next request.
  admit({connection.fd, std::move(rest), Clock::now() + std::chrono::seconds(HEADER_SECONDS)});
}

namespace {

std::string lowerCase(std::string text) {
  // tolower is defined only for unsigned char values and EOF, hence the cast for bytes that a
  // signed char holds as negative.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An IPv6 address as a URL and a Host header write it.
std::string bracketed(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

struct AddressKind {
  bool loopback = false;
  bool wildcard = false;  // 0.0.0.0 or ::
  int family = AF_UNSPEC;  // AF_UNSPEC: a name
};

AddressKind addressKind(const std::string& address) {
  AddressKind kind;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    kind.family = AF_INET;
    kind.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    kind.wildcard = v4.s_addr == htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    kind.family = AF_INET6;
    kind.loopback = IN6_IS_ADDR_LOOPBACK(&v6) ||
                    (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    kind.wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
  } else {
    kind.loopback = lowerCase(address) == "localhost";
  }
  return kind;
}

// The machine's addresses of `family` (AF_UNSPEC: both) other than the
// loopback ones, IPv4 first.
std::vector<std::string> machineAddresses(int family) {
  std::vector<std::string> v4, v6;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return {};
  for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, which must be skipped before
    // its family is read.
    if (each->ifa_addr == nullptr || (each->ifa_flags & IFF_LOOPBACK)) continue;
    const int found = each->ifa_addr->sa_family;
    if ((found != AF_INET && found != AF_INET6) || (family != AF_UNSPEC && found != family)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = found == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr)
                                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr);
    if (inet_ntop(found, address, text, sizeof text) == nullptr) continue;
    (found == AF_INET ? v4 : v6).push_back(bracketed(text));
  }
  freeifaddrs(interfaces);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::string machineName() {
  // The array is zeroed and its last byte withheld from gethostname, so the name ends in a null
  // even when it was cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

ServedHosts::ServedHosts(const std::string& bind, int port) : port_(port) {
  const AddressKind kind = addressKind(bind);
  loopback_ = kind.loopback;
  urlAddress_ = bracketed(bind);
  names_.push_back(lowerCase(urlAddress_));
  if (kind.wildcard) {
    const std::vector<std::string> addresses = machineAddresses(kind.family == AF_INET ? AF_INET : AF_UNSPEC);
    const std::string name = machineName();
    // If neither an address nor a name is found, the URL keeps the wildcard as it was given.
    urlAddress_ = !addresses.empty() ? addresses.front() : !name.empty() ? name : urlAddress_;
    for (const std::string& address : addresses) names_.push_back(lowerCase(address));
    if (!name.empty()) names_.push_back(lowerCase(name));
  }
}

bool ServedHosts::accepts(const std::string& host) const {
  // NAME, NAME:PORT, [IPV6] or [IPV6]:PORT.
  const size_t bracket = host.rfind(']');
  // A colon is a port's only when it follows the bracket: in "[::1]:8080" the last colon is at 5,
  // after the bracket at 4, while in "[::1]" it is at 2 and belongs to the address.
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string name = lowerCase(host.substr(0, hasPort ? colon : host.size()));
  // Tested before the port is looked at, so a loopback name passes with whatever port the client
  // used.
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  // A Host header without a port means HTTP's default, 80, so a plain name is accepted only by a
  // server on that port.
  const std::string portText = hasPort ? host.substr(colon + 1) : "80";
  if (portText != std::to_string(port_)) return false;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}
