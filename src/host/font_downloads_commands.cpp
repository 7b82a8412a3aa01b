// The downloadable-font commands of the page. Both run straight on a blocking worker: their whole
// work (the lock, the cache and up to two downloads) may wait on the network.
#include "host/command_table.h"
#include "services/font_downloads.h"
#include "webview/app.h"

void register_font_downloads_commands(command_table::CommandTable& table) {
  using wv::Mode;

  table.add("load_downloadable_font_catalog", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    auto lock = call.state<font_downloads::FontDownloadLock>("lock");
    if (!lock) return std::unexpected(lock.error());
    auto catalog = font_downloads::load_catalog(**lock, call.app().paths());
    if (!catalog) return std::unexpected(catalog.error());
    return wv::Reply(std::move(*catalog));
  });

  table.add("read_downloadable_font", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    auto address = call.arg<std::string>("url");
    if (!address) return std::unexpected(address.error());
    auto lock = call.state<font_downloads::FontDownloadLock>("lock");
    if (!lock) return std::unexpected(lock.error());
    auto bytes = font_downloads::read_font(**lock, call.app().paths(), *address);
    if (!bytes) return std::unexpected(bytes.error());
    return wv::Reply(std::move(*bytes));
  });
}
