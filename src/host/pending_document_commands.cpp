// The page's commands for documents that arrive from outside its own open flow: it takes the
// queue of launch documents, and asks for a grant before it reads a dropped or recent file.
#include <nlohmann/json.hpp>

#include "common/try.h"
#include "host/command_table.h"
#include "host/pending_documents.h"

namespace {

[[nodiscard]] wv::Answer allow_path(wv::Call& call) {
  auto path = PV_TRY(call.arg<std::string>("path"));
  pending_documents::allow_document(call.app(), path);
  return nlohmann::json(nullptr);
}

}  // namespace

void register_pending_document_commands(command_table::CommandTable& table) {
  table.add("take_pending_documents", wv::Mode::at_once, [](wv::Call& call) -> wv::Answer {
    auto pending = PV_TRY(call.state<pending_documents::PendingDocuments>("state"));
    return nlohmann::json(pending_documents::take_documents(call.app(), *pending));
  });
  table.add("allow_dropped_document", wv::Mode::at_once, allow_path);
  table.add("allow_recent_document", wv::Mode::at_once, allow_path);
}
