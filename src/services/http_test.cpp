#include "services/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "services/test_https_server.h"

namespace {

using namespace std::chrono_literals;

// How long a stopped exchange may take to end: far below the whole-exchange time-outs (30 s for
// the collector, 120 s for downloads), generous for a loaded machine.
constexpr auto kExchangeBound = 10s;

TEST(HttpLoopback, AStopEndsExchangesInFlightAndRefusesNewOnes) {
  test_https::Server server;
  server.routes({{"/hang", {{"hang", true}}},
                 {"/late", {{"withhold", true}, {"body", test_https::Server::body("late")}}}});
  const auto trust = server.trust();
  const http::Settings settings{.total_timeout = 60s};
  for (const char* path : {"/hang", "/late"}) {
    http::StopFlag stop;
    const http::Request request{.url = server.origin() + path, .stop = &stop};
    auto exchange = std::async(std::launch::async,
                               [&] { return http::exchange(settings, request, 100, &trust); });
    // The request has reached the server before the stop comes.
    (void)server.log_when([&](const nlohmann::json& log) {
      for (const auto& entry : log)
        if (entry["path"] == path) return true;
      return false;
    });
    stop.request();
    ASSERT_EQ(exchange.wait_for(kExchangeBound), std::future_status::ready) << path;
    const auto outcome = exchange.get();
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(outcome.error().kind, http::Failure::Kind::transfer) << path;
    EXPECT_EQ(outcome.error().text, http::kStopped) << path;
  }

  // Once stopped, an exchange fails before it connects.
  server.reset();
  http::StopFlag stopped;
  stopped.request();
  const auto refused = http::exchange(
      settings, http::Request{.url = server.origin() + "/any", .stop = &stopped}, 100, &trust);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, http::kStopped);
  EXPECT_TRUE(server.log().empty());
}

}  // namespace
