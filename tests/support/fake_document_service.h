#pragma once
// The Node stand-in of the document-service side program (tests/fakes/document_service.mjs),
// installed for one test under a temporary root: "bin" holds it beside a would-be executable, and
// the data, cache and resource directories lie under the same root. The fake logs its starts and
// request lines into the root. Test targets that use it define PENVORA_NODE and PENVORA_FAKES_DIR.
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/profile_service.h"

namespace test_support {

// Writes a launcher at `where` that runs the fake with its logs in `root`.
inline void install_fake_document_service(const std::filesystem::path& where,
                                          const std::filesystem::path& root) {
  std::filesystem::create_directories(where.parent_path());
  std::ofstream script(where);
  script << "#!/bin/sh\nFAKE_DOCSVC_DIR='" << root.string() << "' exec '" << PENVORA_NODE << "' '"
         << PENVORA_FAKES_DIR << "/document_service.mjs' \"$@\"\n";
  script.close();
  std::filesystem::permissions(where, std::filesystem::perms::owner_all);
}

// Locations under `root`: the executable is "bin/penvora-app", data "data/app", cache
// "cache/app", resources "resources".
inline profile_service::Locations fake_locations(const std::filesystem::path& root) {
  using Found = std::expected<std::string, std::string>;
  auto at = [root = root.string()](std::string below) {
    return [path = root + "/" + below]() -> Found { return path; };
  };
  return {at("data/app"), at("cache/app"), at("resources"), at("bin/penvora-app")};
}

}  // namespace test_support
