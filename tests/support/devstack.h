#pragma once
// Access to the loopback stand-ins for tests named *_stack_test.cpp: ctest
// starts the stand-ins before those tests (see CMakeLists.txt) and names a
// JSON file with their origins in NORVELTA_DEVSTACK_INFO. A tiny blocking
// HTTP/1.1 client is enough to talk to the plain-HTTP cloud stand-in and
// its control routes; it needs no library beyond the C++ standard and
// POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace norvelta::test_support {

// The stand-ins' info file as JSON ({cloud, provider, site, ...}).
inline nlohmann::json devstack_info() {
  const char* file = std::getenv("NORVELTA_DEVSTACK_INFO");
  if (!file) throw std::runtime_error("NORVELTA_DEVSTACK_INFO is not set: run this test through ctest");
  std::ifstream in(file);
  if (!in) throw std::runtime_error(std::string("cannot read the stand-ins' info file ") + file);
  return nlohmann::json::parse(in);
}

// A fresh session token of the provider stand-in for `user_id` (the demo
// user when empty), made by tools/devstack/session-token.mjs. It lives one
// minute, so take one per test.
inline std::string devstack_session_token(const std::string& user_id = "") {
  const char* node = std::getenv("NORVELTA_NODE");
  const char* dir = std::getenv("NORVELTA_DEVSTACK_DIR");
  const char* info = std::getenv("NORVELTA_DEVSTACK_INFO");
  if (!node || !dir || !info)
    throw std::runtime_error("the stand-ins' variables are not set: run this test through ctest");
  // The values come from the test's own environment and ids of the demo
  // world; quoting keeps the shell from reading anything in them.
  auto quote = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = quote(node) + " " + quote(std::string(dir) + "/session-token.mjs") + " " + quote(info);
  if (!user_id.empty()) command += " " + quote(user_id);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run session-token.mjs");
  std::string token;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) token.append(buffer, n);
  if (::pclose(pipe) != 0 || token.empty()) throw std::runtime_error("session-token.mjs failed");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request to an http://127.0.0.1:PORT origin; the connection is closed
// after the answer, whose body is read to the end. The cloud stand-in always
// declares its lengths, so the body is returned as sent (a chunked answer,
// which only an injected `oversize` failure gives, would come back raw).
inline HttpAnswer http_request(const std::string& origin, const std::string& method, const std::string& target,
                               const std::string& body = "", const std::optional<std::string>& bearer = {}) {
  const std::string prefix = "http://127.0.0.1:";
  if (origin.rfind(prefix, 0) != 0) throw std::runtime_error("not a loopback http origin: " + origin);
  int port = std::stoi(origin.substr(prefix.size()));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + origin);
  }
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (bearer) request += "Authorization: Bearer " + *bearer + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) throw std::runtime_error("bad HTTP answer");
  return HttpAnswer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

}  // namespace norvelta::test_support
