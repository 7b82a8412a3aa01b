// The document-service commands of the page. Their checks run on the task thread at once; the
// file work and the wait for the side program's reply run on a blocking worker.
#include <chrono>
#include <future>
#include <memory>

#include "common/try.h"
#include "host/command_table.h"
#include "host/document_service.h"
#include "services/profile_service.h"
#include "webview/app.h"

namespace {

using profile_service::ProfileService;

wv::Answer finish(wv::Join<std::expected<nlohmann::json, std::string>> join) {
  auto done = PV_TRY(join.wait());
  return wv::Reply(PV_TRY(std::move(done)));
}

wv::Answer profile_service_call(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto method = PV_TRY(call.arg<std::string>("method"));
  auto params = PV_TRY(call.arg<nlohmann::json>("params"));
  auto* service = PV_TRY(call.state<ProfileService>());
  if (document_service::reserved(method)) return std::unexpected(document_service::kReservedMethod);
  return finish(call.app().spawn_blocking(
      [service, app = call.app(), method = std::move(method),
       params = std::move(params)]() mutable -> std::expected<nlohmann::json, std::string> {
        auto result = PV_TRY(service->call(method, std::move(params)));
        PV_TRY(document_service::grant_assets(service->locations(), app.asset_scope(), result));
        return result;
      }));
}

wv::Answer profile_service_upload(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto meta = PV_TRY(document_service::upload_metadata(
      call.raw_body(), call.body().size(), call.header(document_service::kMetadataHeader)));
  auto* service = PV_TRY(call.state<ProfileService>());
  return finish(call.app().spawn_blocking([service, call, meta = std::move(meta)]() mutable {
    return document_service::accept_upload(*service, call.body(), std::move(meta));
  }));
}

// How long a full-screen change may take the window manager before the window's state is
// answered as it stands.
constexpr std::chrono::milliseconds kFullscreenWait{2000};

// The calling window, operated on the main thread from the policy's worker.
class LayerWindow final : public document_service::PolicyWindow {
 public:
  LayerWindow(wv::App app, wv::Window window) : app_(std::move(app)), window_(std::move(window)) {}

  std::expected<bool, std::string> fullscreen() override {
    return on_main([](wv::Window& window) { return window.is_fullscreen(); });
  }

  std::expected<void, std::string> set_fullscreen(bool on) override {
    auto applied = std::make_shared<std::promise<void>>();
    auto future = applied->get_future();
    PV_TRY(on_main([&](wv::Window& window) {
      window.set_fullscreen_then(on, kFullscreenWait, [applied](bool) { applied->set_value(); });
      return true;
    }));
    // The window's own wait is bounded; this one only covers a loop that ended before it did.
    if (future.wait_for(kFullscreenWait + std::chrono::seconds(1)) != std::future_status::ready)
      return std::unexpected(wv::App::kLoopStopped);
    return {};
  }

  void set_content_protected(bool on) override {
    (void)on_main([on](wv::Window& window) {
      window.set_content_protected(on);
      return true;
    });
  }

 private:
  template <class F>
  std::expected<bool, std::string> on_main(F job) {
    auto result = PV_TRY(app_.run_on_main([&]() -> std::expected<bool, std::string> {
      if (!window_.is_open()) return std::unexpected(wv::window_not_open_text(window_.label()));
      return job(window_);
    }));
    return result;
  }

  wv::App app_;
  wv::Window window_;
};

wv::Answer profile_service_window_policy(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto document_id = PV_TRY(call.arg<std::string>("documentId"));
  auto document_index = PV_TRY(call.arg<std::uint64_t>("documentIndex"));
  auto fullscreen = PV_TRY(call.arg<std::optional<bool>>("fullscreen"));
  auto release = PV_TRY(call.arg<bool>("release"));
  auto* service = PV_TRY(call.state<ProfileService>());
  auto window = std::make_shared<LayerWindow>(call.app(), call.window());
  if (release)
    return wv::Reply(PV_TRY(document_service::release_policy(*service, *window, document_id)));
  auto ticket = PV_TRY(document_service::begin_policy(*service, document_id));
  auto answer = PV_TRY(PV_TRY(call.app()
                                  .spawn_blocking([service, document_id, document_index] {
                                    return service->call("session.authorize",
                                                         document_service::policy_params(
                                                             document_id, document_index));
                                  })
                                  .wait()));
  return wv::Reply(PV_TRY(
      document_service::apply_policy(*service, *window, document_id, ticket, answer, fullscreen)));
}

wv::Answer profile_service_open_uri(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto uri = PV_TRY(call.arg<std::string>("uri"));
  PV_TRY(document_service::check_external_uri(uri));
  PV_TRY(document_service::open_external(uri));
  return wv::Reply(nlohmann::json(nullptr));
}

}  // namespace

void register_profile_service_commands(command_table::CommandTable& table) {
  table.add("profile_service_call", wv::Mode::task, &profile_service_call);
  table.add("profile_service_upload", wv::Mode::task, &profile_service_upload);
  table.add("profile_service_window_policy", wv::Mode::task, &profile_service_window_policy);
  table.add("profile_service_open_uri", wv::Mode::at_once, &profile_service_open_uri);
}
