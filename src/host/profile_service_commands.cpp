// The document-service commands of the page. Their checks run on the task thread at once; the
// file work, the start of the side program and the write of the request run on a blocking worker.
// No thread waits for the side program's reply: the command answers later, from the receiver of
// the reply, and work that follows the reply (grants, the window policy) goes to a blocking worker
// again, never onto the reader that matches the replies.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "common/try.h"
#include "host/command_table.h"
#include "host/document_service.h"
#include "services/profile_service.h"
#include "webview/app.h"

namespace {

using profile_service::ProfileService;

// Runs `job` on a blocking worker; when the pool takes no more jobs (the program is ending), the
// call is answered with the pool's cancellation text instead.
void on_worker(const wv::App& app, const wv::Completion& done, std::function<void()> job) {
  if (!app.blocking().post(std::move(job)))
    done.answer(std::unexpected(std::string(wv::kTaskCancelled)));
}

using command_table::answer_of;

wv::Outcome profile_service_call(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto method = PV_TRY(call.arg<std::string>("method"));
  auto params = PV_TRY(call.arg<nlohmann::json>("params"));
  auto* service = PV_TRY(call.state<ProfileService>());
  if (document_service::reserved(method)) return std::unexpected(document_service::kReservedMethod);
  const auto app = call.app();
  auto done = call.complete_later();
  on_worker(app, done,
            [service, app, done, method = std::move(method), params = std::move(params)]() mutable {
              service->send(
                  method, std::move(params), [service, app, done](profile_service::Outcome reply) {
                    if (!reply) return (void)done.answer(std::unexpected(std::move(reply.error())));
                    // The grant step reads the file system.
                    on_worker(app, done, [service, app, done, result = std::move(*reply)] {
                      auto granted = document_service::grant_assets(service->locations(),
                                                                    app.asset_scope(), result);
                      if (!granted)
                        return (void)done.answer(std::unexpected(std::move(granted.error())));
                      done.answer(wv::Reply(result));
                    });
                  });
            });
  return wv::later;
}

wv::Outcome profile_service_upload(wv::Call& call) {
  PV_TRY(document_service::trusted(call.window_label(), call.window_url()));
  auto meta = PV_TRY(document_service::upload_metadata(
      call.raw_body(), call.body().size(), call.header(document_service::kMetadataHeader)));
  auto* service = PV_TRY(call.state<ProfileService>());
  auto done = call.complete_later();
  on_worker(call.app(), done, [service, call, done, meta = std::move(meta)]() mutable {
    document_service::accept_upload(
        *service, call.body(), std::move(meta),
        [done](profile_service::Outcome accepted) { done.answer(answer_of(std::move(accepted))); });
  });
  return wv::later;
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

wv::Outcome profile_service_window_policy(wv::Call& call) {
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
  const auto app = call.app();
  auto done = call.complete_later();
  on_worker(app, done, [=] {
    service->send("session.authorize", document_service::policy_params(document_id, document_index),
                  [=](profile_service::Outcome answer) {
                    if (!answer)
                      return (void)done.answer(std::unexpected(std::move(answer.error())));
                    // Applying the policy waits for the window on the main thread.
                    on_worker(app, done, [=, authorized = std::move(*answer)] {
                      done.answer(answer_of(document_service::apply_policy(
                          *service, *window, document_id, ticket, authorized, fullscreen)));
                    });
                  });
  });
  return wv::later;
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
