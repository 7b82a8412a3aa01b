// The document-file commands of the page: who the user is and how much memory the machine has,
// atomic saves and fingerprints, file watching, media reads, temporary resource files and the
// recent-files list. Each body reads its arguments in the table's order and hands the work to its
// module; the modules never see the webview layer beyond the scope and the event sink.
#include <cstdint>
#include <memory>
#include <span>

#include "common/env.h"
#include "common/file_paths.h"
#include "common/try.h"
#include "host/artifact_save.h"
#include "host/artifact_watch.h"
#include "host/command_table.h"
#include "host/media_files.h"
#include "host/os_user.h"
#include "host/recent_files.h"
#include "host/resource_files.h"
#include "host/system_memory.h"
#include "webview/app.h"
#include "webview/command.h"

namespace {

[[nodiscard]] wv::Answer json_answer(nlohmann::json value) {
  return wv::Reply(std::move(value));
}
[[nodiscard]] wv::Answer null_answer() {
  return wv::Reply(nlohmann::json(nullptr));
}

template <class T>
[[nodiscard]] wv::Answer void_answer(const std::expected<void, T>& result) {
  PV_TRY(result);
  return null_answer();
}

// Reads an optional record argument: a missing key and null are both "none".
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_record(
    wv::Call& call, std::string_view key,
    std::expected<T, std::string> (*decode)(const nlohmann::json&)) {
  auto value = PV_TRY(call.arg<std::optional<nlohmann::json>>(key));
  if (!value || value->is_null()) return std::optional<T>();
  auto decoded = decode(*value);
  if (!decoded) return std::unexpected(wv::argument_error(call.command(), key, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

// A notice to one window that is safe to keep in a watcher: it holds the application weakly, so
// a watcher never keeps the application alive, and does nothing once it is gone.
artifact_watch::Notify notify_window(const wv::App& app, std::string label) {
  std::weak_ptr<wv::detail::AppCore> weak = app.core();
  return [weak, label = std::move(label)] {
    if (auto core = weak.lock()) {
      // A window that closed meanwhile cannot be told; that is fine.
      (void)wv::App(core).events().emit_to(label, artifact_watch::kChangedEvent, nullptr);
    }
  };
}

[[nodiscard]] wv::Answer artifact_fingerprint(wv::Call& call) {
  auto path = PV_TRY(call.arg<std::string>("path"));
  auto target = PV_TRY(artifact_save::fingerprint_target(call.app().file_scope(), path));
  // The task pool and the hashing can each fail; either error is the answer.
  auto hashed = PV_TRY(PV_TRY(call.app()
                                  .spawn_blocking([target = std::move(target)] {
                                    return artifact_save::fingerprint(target);
                                  })
                                  .wait()));
  return json_answer(hashed);
}

[[nodiscard]] wv::Answer recent_files_state(wv::Call& call) {
  auto seed = PV_TRY(optional_record<std::vector<recent_files::RecentEntry>>(
      call, "seed", &recent_files::entries_from_json));
  auto change = PV_TRY(
      optional_record<recent_files::RecentChange>(call, "change", &recent_files::change_from_json));
  auto state = PV_TRY(call.state<recent_files::RecentFiles>("state"));

  const wv::App& app = call.app();
  auto dir = PV_TRY(app.paths().app_data_dir());
  const std::string store = file_paths::join(dir, recent_files::kStoreName);

  auto snapshot = PV_TRY(recent_files::update_recent(
      store, *state, seed.value_or(std::vector<recent_files::RecentEntry>{}), change));
  nlohmann::ordered_json payload = recent_files::to_json(snapshot);
  // Every window hears of the list, the caller included; a failed emission changes nothing.
  (void)app.events().emit_all(recent_files::kEvent, payload);
  return wv::Reply(std::move(payload));
}

}  // namespace

void register_document_file_commands(command_table::CommandTable& table) {
  using wv::Mode;

  table.add("current_os_actor", Mode::at_once, [](wv::Call&) -> wv::Answer {
    return json_answer(os_user::to_json(os_user::current_os_actor(env::process())));
  });

  table.add("system_memory_bytes", Mode::at_once, [](wv::Call&) -> wv::Answer {
    const auto total = system_memory::total_bytes();
    return json_answer(total ? nlohmann::json(*total) : nlohmann::json(nullptr));
  });

  table.add("write_artifact_atomic", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto path = PV_TRY(call.arg<std::string>("path"));
    auto bytes = PV_TRY(call.arg<std::span<const std::uint8_t>>("bytes"));
    auto expected = PV_TRY(call.arg<std::optional<std::string>>("expectedFingerprint"));
    return void_answer(
        artifact_save::write_artifact_atomic(call.app().file_scope(), path, bytes, expected));
  });

  table.add("artifact_fingerprint", Mode::task, &artifact_fingerprint);

  table.add("watch_artifact_files", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    auto paths = PV_TRY(call.arg<std::vector<std::string>>("paths"));
    auto state = PV_TRY(call.state<artifact_watch::ArtifactWatchState>("state"));
    const wv::App& app = call.app();
    return void_answer(
        artifact_watch::watch_artifact_files(*state, app.file_scope(), call.window_label(), paths,
                                             notify_window(app, call.window_label())));
  });

  table.add("read_allowed_media", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto path = PV_TRY(call.arg<std::string>("path"));
    auto bytes = PV_TRY(media_files::read_allowed_media(env::process(), path));
    return wv::Reply(std::move(bytes));
  });

  table.add("allowed_media_roots", Mode::at_once, [](wv::Call&) -> wv::Answer {
    return json_answer(media_files::allowed_media_roots(env::process()));
  });

  table.add("materialize_ai_resource", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto bytes = PV_TRY(call.arg<wv::Bytes>("bytes"));
    auto extension = PV_TRY(call.arg<std::string>("extension"));
    auto path = PV_TRY(resource_files::materialize_ai_resource(env::process(), bytes, extension));
    return json_answer(path);
  });

  table.add("release_ai_resource", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto path = PV_TRY(call.arg<std::string>("path"));
    return void_answer(resource_files::release_ai_resource(env::process(), path));
  });

  table.add("recent_files_state", Mode::blocking, &recent_files_state);

  table.add("recent_document_exists", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    auto path = PV_TRY(call.arg<std::string>("path"));
    auto exists = PV_TRY(recent_files::document_exists(path));
    return json_answer(exists);
  });
}
