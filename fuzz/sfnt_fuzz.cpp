// The font reader over a file of the input's bytes, and the extraction of each face it found.
#include <sys/mman.h>
#include <unistd.h>

#include <span>

#include "common/fd.h"
#include "fuzz_check.h"
#include "services/sfnt.h"

namespace {

// Whether the font's table directory names a "head" table long enough for the adjustment.
bool has_whole_head(std::span<const std::uint8_t> font) {
  if (font.size() < 12) return false;
  const std::size_t count = std::size_t{font[4]} << 8 | font[5];
  auto head = sfnt::table(font.subspan(12), count, "head");
  return head && head->length >= 12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::UniqueFd file(::memfd_create("font", MFD_CLOEXEC));
  if (!file || !fd::write_all(file.get(), fuzz::bytes(data, size))) return 0;
  const auto faces = sfnt::read_faces(file.get());
  for (const sfnt::Face& face : faces) {
    if (auto extracted = sfnt::extract_collection_face(fuzz::bytes(data, size), face.index)) {
      // An extracted face with a whole "head" table is a font file of its own, with a valid
      // checksum adjustment. (A face without one has nowhere to keep the adjustment.)
      if (has_whole_head(*extracted))
        FUZZ_CHECK(sfnt::word_sum(*extracted) == sfnt::kChecksumMagic);
    }
  }
  (void)sfnt::extract_collection_face(fuzz::bytes(data, size), 0);
  return 0;
}
