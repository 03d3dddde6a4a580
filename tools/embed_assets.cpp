// Build tool: turns the built interface (web/dist) into C++ source holding
// every file Brotli-compressed with its path, content type and, for pages,
// the interface's content security policy; and turns the window icon into a
// byte table. Run by the build (cmake/Web.cmake), never by the application.
//
//   embed_assets web <dist folder> <output.cpp>
//   embed_assets icon <png file> <output.cpp>
//
// A missing or empty dist folder gives a one-page table so that a build of
// the native code alone still opens a window. The output is only rewritten
// when it changes, so an unchanged interface does not trigger a recompile.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/content_type.h"
#include "norvelta/build_config.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/index.html"
  std::string bytes;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  // Round trip: never embed a stream that does not give the file back.
  std::string check(bytes.size(), '\0');
  std::size_t decoded = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != bytes.size() || check != bytes) {
    return {};
  }
  return out;
}

void write_bytes(std::ostringstream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    out << "0x" << hex[c >> 4] << hex[c & 15] << ',';
    if (++column == 24) {
      out << '\n';
      column = 0;
    }
  }
  if (bytes.empty()) out << "0";  // arrays cannot be empty
  out << '\n';
}

std::string literal(std::string_view text) {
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

bool write_if_changed(const fs::path& path, const std::string& text) {
  std::string old;
  if (read_file(path, old) && old == text) return true;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

// Shown when the interface was not built: enough for the window to show
// that the native side runs, with no inline script (the policy forbids it).
constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "<title>Norvelta</title>\n</head>\n<body>\n"
    "<div id=\"root\">Norvelta: the interface was not built (run make web).</div>\n"
    "</body>\n</html>\n";

int embed_web(const fs::path& dist, const fs::path& output) {
  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Only regular files, never through a link: the table must hold what
      // the interface build wrote and nothing it points at.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      File file;
      // Built by appending: g++ 12 at -O3 reports a false -Wrestrict
      // overlap for `"/" + std::string&&`, which inserts at the front of the
      // temporary.
      file.path.assign(1, '/');
      file.path += it->path().lexically_relative(dist).generic_string();
      if (!read_file(it->path(), file.bytes)) {
        std::cerr << "embed_assets: cannot read " << it->path() << "\n";
        return 1;
      }
      files.push_back(std::move(file));
    }
    if (ec) {
      std::cerr << "embed_assets: cannot list " << dist << ": " << ec.message() << "\n";
      return 1;
    }
  }
  if (files.empty()) files.push_back({"/index.html", std::string(kPlaceholderPage)});
  std::ranges::sort(files, {}, &File::path);

  std::ostringstream out;
  out << "// Generated by tools/embed_assets from the built interface. Do not edit.\n"
      << "#include \"app/asset_store.h\"\n\nnamespace norvelta::app {\nnamespace {\n\n";
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string compressed = compress(files[i].bytes);
    if (compressed.empty() && !files[i].bytes.empty()) {
      std::cerr << "embed_assets: cannot compress " << files[i].path << "\n";
      return 1;
    }
    out << "// " << files[i].path << "\nconst unsigned char asset_" << i << "[] = {\n";
    write_bytes(out, compressed);
    out << "};\n\n";
    std::string_view name = files[i].path;
    name = name.substr(name.rfind('/') + 1);
    std::string_view type = norvelta::app::content_type_for_name(name);
    bool page = norvelta::app::file_extension(name) == "html";
    std::ostringstream row;
    row << "    {" << literal(files[i].path) << ", " << literal(type) << ", "
        << (page ? literal(norvelta::build_config::kReleasePolicy) : std::string("nullptr")) << ", asset_" << i << ", "
        << compressed.size() << ", " << files[i].bytes.size() << "},\n";
    rows.push_back(row.str());
  }
  out << "const EmbeddedAssetEntry table[] = {\n";
  for (const auto& row : rows) out << row;
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedAssetEntry> embedded_asset_table() { return table; }\n\n"
      << "}  // namespace norvelta::app\n";
  if (!write_if_changed(output, out.str())) {
    std::cerr << "embed_assets: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

int embed_icon(const fs::path& png, const fs::path& output) {
  std::string bytes;
  if (!read_file(png, bytes) || bytes.empty()) {
    std::cerr << "embed_assets: cannot read " << png << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated by tools/embed_assets from " << png.filename().string() << ". Do not edit.\n"
      << "#include \"app/asset_store.h\"\n\nnamespace norvelta::app {\nnamespace {\n\nconst unsigned char icon[] = {\n";
  write_bytes(out, bytes);
  out << "};\n\n}  // namespace\n\nstd::span<const unsigned char> app_icon_png() { return icon; }\n\n"
      << "}  // namespace norvelta::app\n";
  if (!write_if_changed(output, out.str())) {
    std::cerr << "embed_assets: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "web") return embed_web(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "icon") return embed_icon(argv[2], argv[3]);
  std::cerr << "usage: embed_assets web <dist> <out.cpp> | embed_assets icon <png> <out.cpp>\n";
  return 2;
}
