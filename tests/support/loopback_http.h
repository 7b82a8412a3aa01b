#pragma once
// A plain HTTP server on a loopback port for the tests, one connection at a time: each path
// answers a fixed body (200), answers the head of the request it got (200: what arrived), is held
// (the request is read and never answered, the connection kept open until the server goes, as a
// server that hangs would), or is missing (404).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/guarded.h"

namespace test_support {

class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // A connection opened ahead of a request that never came would keep the server reading.
    if (auto reading = reading_.lock(); *reading >= 0) shutdown(*reading, SHUT_RDWR);
    thread_.join();
    for (int client : held_) close(client);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void route(const std::string& path, std::string body) {
    (*routes_.lock())[path] = std::move(body);
  }
  void hold(const std::string& path) { held_paths_.lock()->insert(path); }
  // Answers each request of `path` with the request's own head: its request line and headers.
  void echo(const std::string& path) { echo_paths_.lock()->insert(path); }
  // How many requests of held paths have arrived.
  [[nodiscard]] int held() const { return held_count_; }

 private:
  void serve() {
    while (!stop_) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      *reading_.lock() = client;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      *reading_.lock() = -1;
      // A client may connect and close again without a request (a browser engine opens
      // connections ahead of the requests it expects to make).
      if (request.find("\r\n\r\n") == std::string::npos) {
        close(client);
        continue;
      }
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      if (held_paths_.lock()->contains(path)) {
        held_.push_back(client);
        ++held_count_;
        continue;
      }
      std::optional<std::string> routed;
      if (echo_paths_.lock()->contains(path)) {
        routed = request.substr(0, request.find("\r\n\r\n"));
      } else {
        auto routes = routes_.read();
        if (auto found = routes->find(path); found != routes->end()) routed = found->second;
      }
      const bool known = routed.has_value();
      std::string body = routed.value_or("missing");
      std::string head = std::string("HTTP/1.1 ") + (known ? "200 OK" : "404 Not Found") +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      std::string answer = head + body;
      (void)!write(client, answer.data(), answer.size());
      close(client);
    }
  }

  guarded::Mutex<std::map<std::string, std::string>, guarded::Poisoning::off> routes_;
  guarded::Mutex<std::set<std::string>, guarded::Poisoning::off> held_paths_;
  guarded::Mutex<std::set<std::string>, guarded::Poisoning::off> echo_paths_;
  guarded::Mutex<int, guarded::Poisoning::off> reading_{-1};  // the connection being read
  std::vector<int> held_;  // the serving thread's own until it has ended
  std::atomic<int> held_count_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
