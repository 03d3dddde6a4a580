#include "server/responses.h"

#include <utility>

#include "base/text.h"

namespace norvelta::server {

namespace {

// Messages are cut after this many characters (Unicode scalar values).
constexpr std::size_t kMessageCharacters = 256;

// `text` (valid UTF-8) up to the end of its `count`-th character.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) base::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

std::string request_error(const base::http::TransportError& error) {
  switch (error.kind) {
    case base::http::TransportErrorKind::timed_out: return std::string(kRequestTimedOut);
    case base::http::TransportErrorKind::connect_failed: return std::string(kServerUnavailable);
    case base::http::TransportErrorKind::other:
    case base::http::TransportErrorKind::redirect_refused: break;
  }
  return std::string(kRequestFailed);
}

Result<base::http::Response> ensure_success(base::http::Response response) {
  int status = response.status();
  if (status >= 200 && status <= 299) return response;
  std::string text = std::string(kHttpErrorMarker) + std::to_string(status);
  if (auto body = read_body_limited(std::move(response), kErrorBodyLimit)) {
    if (auto message = server_error_message(*body)) {
      // An empty message still adds the colon; the interface reads that as
      // "the service said something, and it was empty".
      text += ':';
      text += *message;
    }
  }
  return fail(std::move(text));
}

std::optional<std::string> server_error_message(std::string_view body) {
  auto document = base::json::parse(body);
  if (!document) return std::nullopt;
  base::json::Value root = document->root();
  if (!root.is_object()) return std::nullopt;
  std::optional<base::json::Value> message;
  for (auto [key, value] : root.members()) {
    if (key != "message") continue;
    // A repeated key is as unreadable here as in any other record.
    if (message) return std::nullopt;
    message = value;
  }
  if (!message) return std::nullopt;
  if (message->is_string()) return first_characters(message->string(), kMessageCharacters);
  if (!message->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (base::json::Value item : message->elements()) {
    if (!item.is_string()) continue;
    if (!first) joined += ", ";
    joined += item.string();
    first = false;
  }
  return first_characters(joined, kMessageCharacters);
}

Result<std::string> read_body_limited_from(base::http::Response& response, std::size_t limit) {
  auto declared = response.content_length();
  if (declared && *declared > limit) return fail(std::string(kResponseTooLarge));
  std::string body;
  // A declared length within the limit is only a hint (the running total
  // still decides), but it saves regrowing the buffer of a large document.
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(std::string(kResponseUnreadable));
    if (chunk->empty()) return body;
    if (chunk->size() > limit - body.size()) return fail(std::string(kResponseTooLarge));
    body += *chunk;
  }
}

Result<std::string> read_body_limited(base::http::Response response, std::size_t limit) {
  return read_body_limited_from(response, limit);
}

}  // namespace norvelta::server
