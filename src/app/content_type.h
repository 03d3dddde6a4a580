#pragma once
// Content types of the interface's files by file-name extension. Shared by
// the scheme handler and the build tool that embeds the interface, so both
// label a file the same way. Header-only on purpose: the build tool compiles
// it without linking the application libraries.
#include <string_view>

namespace norvelta::app {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension of a file name: the text after the last "." when that dot is
// not the name's first character; empty when there is none.
inline std::string_view file_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

// Content type of a file name by its extension, compared case-sensitively
// (an upper-case extension is not recognised).
inline std::string_view content_type_for_name(std::string_view file_name) {
  auto ext = file_extension(file_name);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  for (const auto& entry : table) {
    if (entry.ext == ext) return entry.type;
  }
  return kOctetStream;
}

}  // namespace norvelta::app
