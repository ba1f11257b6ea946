#pragma once

// The request steps shared by every operation: URL, query, headers, body,
// send, read the body text, then decide on the status. Internal to the
// service client.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "apis/configuration.h"
#include "apis/error.h"
#include "apis/http_client.h"
#include "apis/status.h"
#include "models/json_io.h"

namespace virelantix::apis::internal {

struct RequestPlan {
  HttpMethod method = HttpMethod::Post;
  // Below base_url, identifiers already form-encoded.
  std::string path;
  // Present pairs only, in order; encoded when the URL is built.
  std::vector<std::pair<std::string, std::string>> query;
  // Whether the configured bearer token is sent (all but authentication).
  bool bearer = true;
  // Compact JSON; sent with "content-type: application/json".
  std::optional<std::string> body;
};

// The status and the body decoded to text.
struct RawAnswer {
  std::uint16_t status = 0;
  std::string text;
};

// base_url + path + ("?" or "&") + the encoded pairs.
std::string build_url(std::string_view base_url, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query);

tl::expected<RawAnswer, HttpError> send(const Configuration& configuration, RequestPlan plan,
                                        const CallOptions& options);

// Whether the status makes an error answer. 400 to 599 always do. An
// operation without an answer record has no body that could show a 3xx or
// an unknown code to be a failure, so for it anything outside 2xx does too:
// a seal or access-log report that the service did not take must not pass
// as taken.
template <class Answer>
bool is_error_answer(std::uint16_t status) {
  if (is_error_status(status)) return true;
  if constexpr (std::is_void_v<Answer>) return status < 200 || status > 299;
  return false;
}

// Decides on the status: an error answer (see above), otherwise the answer
// record decoded from the text (nothing, for Answer = void, without looking
// at the body).
template <class Answer, class E>
tl::expected<Answer, Error<E>> finish(tl::expected<RawAnswer, HttpError> raw) {
  if (!raw) return tl::unexpected(Error<E>::transport(std::move(raw.error())));
  if (is_error_answer<Answer>(raw->status)) {
    ResponseContent<E> content;
    content.status = raw->status;
    content.entity = E::decode_body(raw->text);
    content.content = std::move(raw->text);
    return tl::unexpected(Error<E>::response_error(std::move(content)));
  }
  if constexpr (std::is_void_v<Answer>) {
    return {};
  } else {
    auto record = models::from_json_text<Answer>(raw->text);
    if (!record) return tl::unexpected(Error<E>::decode(std::move(record.error())));
    return std::move(*record);
  }
}

template <class Answer, class E>
tl::expected<Answer, Error<E>> run(const Configuration& configuration, RequestPlan plan,
                                   const CallOptions& options) {
  return finish<Answer, E>(send(configuration, std::move(plan), options));
}

}  // namespace virelantix::apis::internal
