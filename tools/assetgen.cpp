// Build-time generator of the program's embedded data.
//
//   penvora-assetgen assets <web folder> <output .cpp>
//     Compresses every file of the front end with brotli, computes the SHA-256 hash source of every
//     script for the content security policy, chooses a seed under which every key has a slot of
//     its own, and writes the asset table as constant data. A page with an inline script stops the
//     build: the policy admits scripts only by their file hashes.
//
//   penvora-assetgen icon <output .cpp>
//     Draws the 32 x 32 default window icon (red, green, blue, alpha, row by row) as constant data.
//
// The output file is rewritten only when its text changes, so an unchanged front end does not
// rebuild the program.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "assetgen: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) fail("cannot replace " + path.string() + ": " + ec.message());
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr))
    fail("SHA-256 failed");
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Every <script> element of a page must name its file with `src`; one that does not is an inline
// script, which the policy would refuse at run time.
void refuse_inline_scripts(const std::string& key, const std::string& html) {
  std::string text = lower(html);
  size_t pos = 0;
  while ((pos = text.find("<script", pos)) != std::string::npos) {
    size_t end = text.find('>', pos);
    if (end == std::string::npos) fail(key + ": unterminated <script> tag");
    std::string tag = text.substr(pos, end - pos);
    if (tag.find(" src=") == std::string::npos && tag.find("\nsrc=") == std::string::npos)
      fail(key + " holds an inline script; move it into a module file under assets/");
    pos = end;
  }
}

bool is_script(const std::string& key) {
  auto ext = fs::path(key).extension().string();
  return ext == ".js" || ext == ".mjs";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void byte_array(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

int generate_assets(const fs::path& web, const fs::path& output) {
  if (!fs::is_directory(web)) fail(web.string() + " is not a folder");
  std::map<std::string, std::string> files;  // key -> uncompressed bytes
  for (const auto& item : fs::recursive_directory_iterator(web)) {
    if (!item.is_regular_file()) continue;
    auto rel = fs::relative(item.path(), web).generic_string();
    bool hidden = rel.front() == '.' || rel.find("/.") != std::string::npos;
    if (hidden) continue;
    files["/" + rel] = read_file(item.path());
  }
  if (!files.contains("/index.html")) fail(web.string() + " has no index.html");

  // Open addressing is not needed: the seed search makes every key's slot unique. Twice as many
  // slots as keys keeps the search short.
  size_t slots = 1;
  while (slots < files.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  for (;; ++seed) {
    std::vector<bool> used(slots);
    bool clash = false;
    for (const auto& [key, bytes] : files) {
      size_t slot = asset_hash::slot_hash(key, seed) & (slots - 1);
      if (used[slot]) {
        clash = true;
        break;
      }
      used[slot] = true;
    }
    if (!clash) break;
    if (seed > 1000000) fail("no collision-free seed found");
  }

  std::ostringstream out;
  out << "// Generated by penvora-assetgen from the front end's files. Do not edit.\n"
      << "#include <cstddef>\n#include <cstdint>\n\n#include \"config/asset_table.h\"\n\nnamespace "
         "{\n";
  std::vector<std::string> slot_text(slots, "  {nullptr, nullptr, 0},\n");
  std::vector<std::string> hashes;
  std::vector<std::string> pages;
  size_t index = 0;
  for (const auto& [key, bytes] : files) {
    std::string name = "entry_" + std::to_string(index++);
    byte_array(out, name, brotli(bytes));
    size_t slot = asset_hash::slot_hash(key, seed) & (slots - 1);
    slot_text[slot] = "  {" + c_string(key) + ", " + name + ", sizeof " + name + "},\n";
    if (is_script(key)) hashes.push_back(sha256_source(bytes));
    if (fs::path(key).extension() == ".html") {
      refuse_inline_scripts(key, bytes);
      pages.push_back(key);
    }
  }
  out << "\nconstexpr asset_table::Entry slots[] = {\n";
  for (const auto& s : slot_text) out << s;
  out << "};\n\nconstexpr const char* script_hashes[] = {\n";
  for (const auto& h : hashes) out << "  " << c_string(h) << ",\n";
  if (hashes.empty()) out << "  nullptr,\n";
  // The pages carry no inline scripts, so no page has hashes of its own beyond the global ones.
  out << "};\n\nconstexpr asset_table::PageHashes pages[] = {\n";
  for (const auto& p : pages) out << "  {" << c_string(p) << ", nullptr, 0},\n";
  out << "};\n\n}  // namespace\n\nnamespace asset_table {\nconst Embedded& embedded() {\n"
      << "  static constexpr Embedded data{slots, " << slots << ", " << seed
      << "ULL, script_hashes, " << hashes.size() << ", pages, " << pages.size()
      << "};\n  return data;\n}\n}  // namespace asset_table\n";
  write_if_changed(output, out.str());
  return 0;
}

// The icon: a rounded square in the product's blue with a white, slightly rounded "P", drawn with
// four-by-four supersampling so the edges are smooth at 32 pixels.
bool inside_icon_shape(double x, double y, bool* foreground) {
  const double r = 6.5;
  double cx = std::clamp(x, 2.0 + r, 30.0 - r);
  double cy = std::clamp(y, 2.0 + r, 30.0 - r);
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) return false;
  bool stem = x >= 10.0 && x < 14.0 && y >= 7.5 && y < 25.0;
  double bx = x - 15.5, by = y - 12.5;
  double d = std::sqrt(bx * bx + by * by);
  bool bowl = x >= 12.0 && d <= 6.0 && d >= 2.6;
  bool bars = x >= 10.0 && x < 15.5 && ((y >= 6.5 && y < 10.0) || (y >= 15.0 && y < 18.5));
  *foreground = stem || (bowl && x >= 15.5) || bars;
  return true;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void png_chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  put_be32(out, crc32(type + data));
}

// A PNG of the icon for the window system, which takes icons as encoded images. The pixel rows
// go into one stored (uncompressed) deflate block: the icon is small, and no compressor is needed.
std::string png_of(const std::string& rgba, int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw += rgba.substr(static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
  }
  if (raw.size() > 65535) fail("icon too large for one stored block");
  std::string zlib = "\x78\x01";
  zlib += '\x01';  // final stored block
  auto len = static_cast<std::uint16_t>(raw.size());
  zlib += static_cast<char>(len & 0xff);
  zlib += static_cast<char>(len >> 8);
  zlib += static_cast<char>(~len & 0xff);
  zlib += static_cast<char>((~len >> 8) & 0xff);
  zlib += raw;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(zlib, (b << 16) | a);
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", zlib);
  png_chunk(png, "IEND", "");
  return png;
}

int generate_icon(const fs::path& output) {
  std::string rgba;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double cover = 0, fg = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          bool f = false;
          if (inside_icon_shape(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4, &f)) {
            cover += 1.0 / 16;
            if (f) fg += 1.0 / 16;
          }
        }
      double t = (x + y) / 62.0;
      double r = 0x1f + (0x2a - 0x1f) * t, g = 0x5f + (0x8a - 0x5f) * t,
             b = 0xc4 + (0xa8 - 0xc4) * t;
      double mix = cover > 0 ? fg / cover : 0;
      auto channel = [&](double base) {
        return static_cast<char>(std::lround(base + (255 - base) * mix));
      };
      rgba += channel(r);
      rgba += channel(g);
      rgba += channel(b);
      rgba += static_cast<char>(std::lround(cover * 255));
    }
  }
  std::ostringstream out;
  out << "// Generated by penvora-assetgen. Do not edit.\n#include <cstdint>\n\n"
      << "#include \"config/window_icon.h\"\n\nnamespace {\n";
  byte_array(out, "pixels", rgba);
  std::string png = png_of(rgba, 32, 32);
  byte_array(out, "png_bytes", png);
  out << "}  // namespace\n\nnamespace window_icon {\nstd::span<const std::uint8_t, 4096> rgba() "
         "{\n"
      << "  return std::span<const std::uint8_t, 4096>(pixels, 4096);\n}\n"
      << "std::span<const std::uint8_t> png() {\n  return std::span<const std::uint8_t>(png_bytes, "
      << png.size() << ");\n}\n}  // namespace window_icon\n";
  write_if_changed(output, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "assets" && argc == 4) return generate_assets(argv[2], argv[3]);
  if (mode == "icon" && argc == 3) return generate_icon(argv[2]);
  std::cerr << "usage: penvora-assetgen assets <web folder> <output.cpp> | icon <output.cpp>\n";
  return 2;
}
