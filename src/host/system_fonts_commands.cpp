// The installed-font commands of the page. Both are synchronous: the page waits for the catalogue
// before it lays out a document, and a face's bytes go back as raw bytes (an ArrayBuffer), since
// a font as a JSON array of numbers would be several times its size.
#include <cstdint>
#include <expected>

#include "common/try.h"
#include "host/command_table.h"
#include "services/system_fonts.h"
#include "webview/app.h"

void register_system_fonts_commands(command_table::CommandTable& table) {
  using wv::Mode;

  table.add("list_system_fonts", Mode::at_once, [](wv::Call&) -> wv::Answer {
    return wv::Reply(system_fonts::to_json(PV_TRY(system_fonts::process_catalog().list())));
  });

  table.add("read_system_font", Mode::at_once, [](wv::Call& call) -> wv::Answer {
    const std::uint32_t id = PV_TRY(call.arg<std::uint32_t>("id"));
    return wv::Reply(PV_TRY(system_fonts::process_catalog().read(id)));
  });
}
