// The document-service commands of the page. Their checks run on the task thread at once; the
// file work and the wait for the side program's reply run on a blocking worker.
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
  table.add("profile_service_open_uri", wv::Mode::at_once, &profile_service_open_uri);
}
