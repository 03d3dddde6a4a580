#pragma once
// How every cloud call ends: a transport failure becomes one of three fixed
// texts, an answer outside 2xx becomes the error marker that the interface
// parses ("norvelta_http_error:" + status [+ ":" + message]), and a
// successful body is read under a byte limit and decoded as one record.
// None of these functions takes a lock or keeps state; they run on the
// blocking pool, since reading a body waits for the network.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "skills/package.h"

namespace norvelta::server {

// Bytes of body read into memory, by what the body is.
inline constexpr std::size_t kErrorBodyLimit = 16384;  // a non-2xx answer, read for its message
inline constexpr std::size_t kApiJsonLimit = 2097152;  // every other JSON answer of the cloud API

// A package document holds at most what the package validation accepts,
// written as JSON: the Base64 of the largest content (every file padded to
// a whole group of four characters), each file's path (an escaped quote or
// backslash, pretty-printing) and its keys, and the package's own fields.
// Nothing a valid package can need lies beyond it, so a larger answer is
// refused before it is read, and a hostile service cannot make the client
// hold more than this per document.
inline constexpr std::size_t kPackageBase64Bytes = (skills::kMaxPackageBytes + 2 * skills::kMaxPackageFiles) / 3 * 4;
inline constexpr std::size_t kPackageFileFramingBytes = 2 * skills::kMaxPackagePathBytes + 128;
inline constexpr std::size_t kPackageFieldsBytes = 65536;
inline constexpr std::size_t kPackageDocumentLimit =
    kPackageBase64Bytes + skills::kMaxPackageFiles * kPackageFileFramingBytes + kPackageFieldsBytes;

inline constexpr std::string_view kHttpErrorMarker = "norvelta_http_error:";
inline constexpr std::string_view kRequestTimedOut = "server request timed out";
inline constexpr std::string_view kServerUnavailable = "server is unavailable";
inline constexpr std::string_view kRequestFailed = "server request failed";
inline constexpr std::string_view kResponseTooLarge = "server response is too large";
inline constexpr std::string_view kResponseUnreadable = "failed to read server response";
inline constexpr std::string_view kInvalidJson = "server returned invalid JSON";

// The text of a failure to get an answer at all: a time-out, no
// connection, or anything else. The transport's own text is dropped.
std::string request_error(const base::http::TransportError& error);

// The response itself when its status is 2xx (its body untouched); else the
// error marker, with the message of the error body when one can be read.
[[nodiscard]] Result<base::http::Response> ensure_success(base::http::Response response);

// The message of an error body: a JSON object's `message`, either a string
// or an array whose string members are joined with ", ", cut to its first
// 256 characters. Nothing for anything else.
std::optional<std::string> server_error_message(std::string_view body);

// The remaining body, refused as too large when the declared length or the
// bytes read so far would pass `limit` (exactly `limit` bytes is fine).
[[nodiscard]] Result<std::string> read_body_limited_from(base::http::Response& response, std::size_t limit);
[[nodiscard]] Result<std::string> read_body_limited(base::http::Response response, std::size_t limit);

// ensure_success, read_body_limited and the strict decode of one record:
// any decoding failure is "server returned invalid JSON".
template <class Record>
[[nodiscard]] Result<Record> response_json(base::http::Response response, std::size_t limit) {
  auto ok = ensure_success(std::move(response));
  if (!ok) return fail(std::move(ok.error()));
  auto body = read_body_limited(std::move(*ok), limit);
  if (!body) return fail(std::move(body.error()));
  auto record = base::json::read<Record>(*body);
  if (!record) return fail(std::string(kInvalidJson));
  return std::move(*record);
}

}  // namespace norvelta::server
