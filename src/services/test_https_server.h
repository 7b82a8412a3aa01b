#pragma once
// The services' tests' handle on the loopback HTTPS fake (tests/fakes/https_server.mjs): starts
// it under Node with a fresh CA in a temporary directory, scripts its routes, reads its request
// log and stops it. Test code only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/base64.h"
#include "services/http.h"

extern char** environ;

namespace test_https {

class Server {
 public:
  Server() {
    char pattern[] = "/tmp/penvora-https-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(PENVORA_FAKES_DIR) + "/https_server.mjs";
    const char* argv[] = {PENVORA_NODE, script.c_str(), dir_.c_str(), PENVORA_OPENSSL, nullptr};
    const int spawned = ::posix_spawn(&pid_, PENVORA_NODE, &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("could not start node");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    port_ = read_line().at("port").get<int>();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Ends the server and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    if (to_) std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    if (::waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
    if (from_) std::fclose(from_);
    from_ = nullptr;
    pid_ = -1;
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string ca_file() const { return dir_ + "/ca.pem"; }
  // "https://<host>:<port>" for one of the names the certificate carries.
  [[nodiscard]] std::string origin(const std::string& host = "fonts.test") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // The trust the client needs to reach the fake under its test names.
  [[nodiscard]] http::TestTrust trust(
      std::optional<std::chrono::milliseconds> total_timeout = std::nullopt) const {
    http::TestTrust trust{ca_file(), {}, total_timeout};
    for (const char* host : {"fonts.test", "other.test", "collector.test"}) {
      trust.resolve.push_back(std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1");
    }
    return trust;
  }

  // Replaces the routes; see the fake for their form.
  void routes(const nlohmann::json& routes) { command({{"op", "routes"}, {"routes", routes}}); }
  void reset() { command({{"op", "reset"}}); }
  [[nodiscard]] nlohmann::json log() { return command({{"op", "log"}}); }

  // The request log once `ready(log)` holds, asked again for up to ten seconds.
  template <class Ready>
  [[nodiscard]] nlohmann::json log_when(Ready ready) {
    for (int i = 0; i < 200; ++i) {
      auto entries = log();
      if (ready(entries)) return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log();
  }

  // A route's Base64 body from text.
  [[nodiscard]] static std::string body(std::string_view text) { return base64::encode(text); }
  // A logged request body as text.
  [[nodiscard]] static std::string request_body(const nlohmann::json& entry) {
    auto bytes = base64::decode(entry.at("body").get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  nlohmann::json command(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return read_line();
  }

  nlohmann::json read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (line.empty()) throw std::runtime_error("the HTTPS fake said nothing");
    return nlohmann::json::parse(line);
  }

  std::string dir_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
};

}  // namespace test_https
