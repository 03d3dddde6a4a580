/*
 * Gives the tests a small HTTP/1.1 client that shows an answer exactly as it came over the wire.
 * request_text() builds the bytes, exchange() connects, sends them and reads until the service
 * closes the connection, and parse_answer() splits what arrived into a RawAnswer. Nothing is
 * shared between calls, since each exchange() has its own socket. The end of an answer is
 * recognised by the connection closing and not by its content-length, so a request has to ask for
 * that.
 */
#pragma once
// Raw HTTP over real loopback sockets for the sign-in service's tests: a
// request is written byte for byte, the answer read to the end of the
// connection and split into status, headers (in order) and body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvelta::test_support {

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Stays false, with status 0, when the connection failed or no complete head arrived, so a test
  // can tell that from a real answer.
  bool received = false;

  // The comparison is exact and the stored names are lower-cased, so pass the name in lower case.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (key == name) out.push_back(value);
    }
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& header : headers) out.push_back(header.first);
    return out;
  }
};

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds per send or receive, so a service that hangs fails the test instead of blocking it
  // for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program. A short send is continued by the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close, a negative value an error or the time-out; both return what has
    // come so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline RawAnswer parse_answer(const std::string& raw) {
  RawAnswer answer;
  std::size_t end = raw.find("\r\n\r\n");
  // Twelve characters are the shortest status line with a code: "HTTP/1.1 200" has its code at
  // offset 9.
  if (raw.size() < 12 || end == std::string::npos) return answer;
  answer.received = true;
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(name, value);
    pos = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// Sends `request` as is (it should ask for "connection: close") and reads
// the answer.
inline RawAnswer exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  // The result is not checked, because a service may answer and close before it has taken the
  // whole request.
  write_all(fd, request);
  RawAnswer answer = parse_answer(read_to_end(fd));
  ::close(fd);
  return answer;
}

// A GET (or another method) with the given target, host and extra header
// lines ("name: value\r\n" each).
inline std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                                std::string_view extra = "", std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) text += "host: " + std::string(host) + "\r\n";
  text += std::string(extra);
  if (!body.empty()) text += "content-length: " + std::to_string(body.size()) + "\r\n";
  text += "connection: close\r\n\r\n";
  text += std::string(body);
  return text;
}

}  // namespace norvelta::test_support
