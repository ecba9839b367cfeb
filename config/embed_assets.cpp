// Build-time generator of the packaged asset table: reads every file of the front-end folder, stores each
// as one Brotli stream in a blob, finds a perfect-hash seed for the paths and writes a C++ source that
// includes the blob with the assembler's .incbin (so large files cost no compile time). It also computes
// the content-security hashes of the scripts and of inline scripts and styles of each page.
// In --rgba mode it decodes a PNG into raw RGBA pixels for the default window icon.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Rewrites a file only when its content changes, so that an unchanged front-end causes no rebuild.
bool write_if_changed(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_all(path) == bytes) return true;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

std::string csp_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct InlineHash {
  bool script;
  std::string value;
};

// Inline <script> (without a src attribute) and <style> contents of a page.
std::vector<InlineHash> inline_hashes(const std::string& html) {
  std::vector<InlineHash> out;
  const std::string low = lower(html);
  for (const auto& [tag, script] : {std::pair<std::string, bool>{"script", true}, {"style", false}}) {
    std::size_t pos = 0;
    while ((pos = low.find("<" + tag, pos)) != std::string::npos) {
      const std::size_t after = pos + 1 + tag.size();
      if (after < low.size() && std::isalnum(static_cast<unsigned char>(low[after]))) {
        pos = after;
        continue;
      }
      const std::size_t open_end = low.find('>', after);
      if (open_end == std::string::npos) break;
      const std::size_t close = low.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      const std::string attrs = low.substr(after, open_end - after);
      const bool external = script && attrs.find("src") != std::string::npos;
      if (!external && close > open_end + 1) {
        out.push_back({script, csp_hash(html.substr(open_end + 1, close - open_end - 1))});
      }
      pos = close;
    }
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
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

std::string incbin(const std::string& symbol, const fs::path& blob) {
  std::string path = fs::absolute(blob).string();
  return "__asm__(\".pushsection .rodata\\n.balign 16\\n.globl " + symbol + "\\n.hidden " + symbol + "\\n" + symbol +
         ":\\n.incbin \\\"" + path + "\\\"\\n.byte 0\\n.popsection\\n\");\n" + "extern \"C\" const unsigned char " +
         symbol + "[];\n";
}

int embed_rgba(const fs::path& png, const fs::path& out_cpp, const fs::path& out_blob, const std::string& name) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) {
    std::cerr << "embed_assets: " << (error ? error->message : "cannot read the icon") << "\n";
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    bytes.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                 static_cast<std::size_t>(width) * 4);
  }
  g_object_unref(rgba);
  g_object_unref(pixbuf);
  if (!write_if_changed(out_blob, bytes)) return 1;
  const std::string symbol = "zeptu_rgba_" + name;
  std::ostringstream cpp;
  cpp << "// Generated by the asset embedder; do not edit. Content " << csp_hash(bytes) << "\n"
      << "#include \"config/app_context.hpp\"\n\n"
      << incbin(symbol, out_blob) << "\nnamespace app_config {\nRgbaImage " << name << "() {\n  return RgbaImage{"
      << width << ", " << height << ", std::span<const unsigned char>(" << symbol << ", " << bytes.size()
      << ")};\n}\n}  // namespace app_config\n";
  return write_if_changed(out_cpp, cpp.str()) ? 0 : 1;
}

struct File {
  std::string path;
  std::string bytes;
};

int embed_dir(const fs::path& dir, const fs::path& fallback, const fs::path& out_cpp, const fs::path& out_blob,
              const std::string& name) {
  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::exists(dir / "index.html", ec)) {
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string rel = "/" + fs::relative(it->path(), dir).generic_string();
      files.push_back({rel, read_all(it->path())});
    }
  } else {
    files.push_back({"/index.html", read_all(fallback)});
  }
  std::ranges::sort(files, {}, &File::path);

  // Perfect hash: the smallest power-of-two table of at least twice the entries, and the first seed under
  // which no two paths share a slot (widened when no seed is found quickly).
  std::size_t slots = 2;
  while (slots < files.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  std::vector<std::int32_t> table;
  for (bool found = false; !found;) {
    for (std::uint64_t s = 0; s < 200000 && !found; ++s) {
      table.assign(slots, -1);
      found = true;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const auto slot = app_config::asset_path_hash(s, files[i].path) & (slots - 1);
        if (table[slot] != -1) {
          found = false;
          break;
        }
        table[slot] = static_cast<std::int32_t>(i);
      }
      if (found) seed = s;
    }
    if (!found) slots *= 2;
  }

  std::string blob;
  std::ostringstream entries;
  std::vector<std::string> scripts;
  std::map<std::string, std::vector<InlineHash>> pages;
  for (const File& f : files) {
    const std::string stored = compress(f.bytes);
    entries << "    {" << cpp_string(f.path) << ", " << blob.size() << "ULL, " << stored.size() << "ULL, "
            << f.bytes.size() << "ULL},\n";
    blob += stored;
    const std::string low = lower(f.path);
    if (low.ends_with(".js") || low.ends_with(".mjs")) scripts.push_back(csp_hash(f.bytes));
    if (low.ends_with(".html") || low.ends_with(".htm")) pages[f.path] = inline_hashes(f.bytes);
  }
  if (!write_if_changed(out_blob, blob)) return 1;

  const std::string symbol = "zeptu_assets_" + name;
  std::ostringstream cpp;
  cpp << "// Generated by the asset embedder; do not edit. Content " << csp_hash(blob) << "\n"
      << "#include \"config/assets.hpp\"\n\n"
      << incbin(symbol, out_blob) << "\nnamespace {\nusing app_config::AssetEntry;\nusing app_config::CspHash;\n"
      << "using app_config::CspHashKind;\nusing app_config::PageHashes;\n\n"
      << "constexpr AssetEntry kEntries[] = {\n"
      << entries.str() << "};\n\nconstexpr std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < table.size(); ++i) cpp << (i ? ", " : "") << table[i];
  cpp << "};\n\nconstexpr CspHash kGlobal[] = {\n";
  for (const auto& s : scripts) cpp << "    {CspHashKind::Script, " << cpp_string(s) << "},\n";
  if (scripts.empty()) cpp << "    {CspHashKind::Script, \"\"},\n";
  cpp << "};\n";
  std::size_t n = 0;
  for (const auto& [page, hashes] : pages) {
    cpp << "constexpr CspHash kPage" << n++ << "[] = {\n";
    for (const auto& h : hashes)
      cpp << "    {" << (h.script ? "CspHashKind::Script" : "CspHashKind::Style") << ", " << cpp_string(h.value)
          << "},\n";
    if (hashes.empty()) cpp << "    {CspHashKind::Script, \"\"},\n";
    cpp << "};\n";
  }
  cpp << "constexpr PageHashes kPages[] = {\n";
  n = 0;
  for (const auto& [page, hashes] : pages) {
    cpp << "    {" << cpp_string(page) << ", std::span<const CspHash>(kPage" << n++ << ", " << hashes.size()
        << ")},\n";
  }
  if (pages.empty()) cpp << "    {\"\", {}},\n";
  cpp << "};\n}  // namespace\n\nnamespace app_config {\nAssetTable " << name << "() {\n  return AssetTable(" << seed
      << "ULL, kSlots, kEntries, " << symbol << ", std::span<const CspHash>(kGlobal, " << scripts.size()
      << "), std::span<const PageHashes>(kPages, " << pages.size() << "));\n}\n}  // namespace app_config\n";
  return write_if_changed(out_cpp, cpp.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (opt.contains("--rgba")) return embed_rgba(opt["--rgba"], opt["--out-cpp"], opt["--out-blob"], opt["--name"]);
  if (!opt.contains("--dir") || !opt.contains("--out-cpp") || !opt.contains("--out-blob") || !opt.contains("--name")) {
    std::cerr << "usage: embed_assets --dir DIR --fallback FILE --out-cpp FILE --out-blob FILE --name NAME\n";
    return 2;
  }
  return embed_dir(opt["--dir"], opt["--fallback"], opt["--out-cpp"], opt["--out-blob"], opt["--name"]);
}
