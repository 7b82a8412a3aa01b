// The downloadable-font commands of the page. Both run straight on a blocking worker: their whole
// work (the lock, the cache and up to two downloads) may wait on the network.
#include "common/try.h"
#include "host/command_table.h"
#include "services/font_downloads.h"
#include "webview/app.h"

void register_font_downloads_commands(command_table::CommandTable& table) {
  using wv::Mode;

  table.add("load_downloadable_font_catalog", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    auto lock = PV_TRY(call.state<font_downloads::FontDownloadLock>("lock"));
    return wv::Reply(PV_TRY(font_downloads::load_catalog(*lock, call.app().paths(),
                                                         call.app().try_state<http::StopFlag>())));
  });

  table.add("read_downloadable_font", Mode::blocking, [](wv::Call& call) -> wv::Answer {
    const auto address = PV_TRY(call.arg<std::string>("url"));
    auto lock = PV_TRY(call.state<font_downloads::FontDownloadLock>("lock"));
    return wv::Reply(PV_TRY(font_downloads::read_font(*lock, call.app().paths(), address,
                                                      call.app().try_state<http::StopFlag>())));
  });
}
