/*
 * Turns a RequestPlan into one HTTP exchange. build_url joins the base URL, the plan's path and
 * its form-encoded query pairs. send then adds the headers and body, runs the configured client
 * and returns the status with the body decoded to text by its content type.
 */
#include "apis/pipeline.h"

#include "apis/charset.h"
#include "base/form_urlencoded.h"
#include "base/try.h"

namespace virelantix::apis::internal {

std::string build_url(std::string_view base_url, std::string_view path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url(base_url);
  url += path;
  if (query.empty()) return url;
  // Pairs go into the URL's query, before any fragment; an existing
  // non-empty query gets "&" in between.
  std::string fragment;
  // The fragment is cut off before the '?' search, so a '?' inside it is not taken for a query;
  // e.g. "h/x?a=1#f" with the pair (b, 2) becomes "h/x?a=1&b=2#f".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const auto question = url.find('?');
  if (question == std::string::npos) {
    url += '?';
  } else if (question + 1 < url.size() && url.back() != '&') {
    url += '&';
  }
  url += base::form_urlencode_pairs(query);
  url += fragment;
  return url;
}

tl::expected<RawAnswer, HttpError> send(const Configuration& configuration, RequestPlan plan,
                                        const CallOptions& options) {
  HttpRequest request;
  request.method = plan.method;
  request.url = build_url(configuration.base_url, plan.path, plan.query);
  if (configuration.user_agent)
    request.headers.emplace_back("user-agent", *configuration.user_agent);
  if (plan.bearer && configuration.bearer_token)
    request.headers.emplace_back("authorization", "Bearer " + *configuration.bearer_token);
  if (plan.body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(plan.body);
  }
  VLX_ASSIGN_OR_RETURN(auto response, configuration.client.execute(std::move(request), options));
  return RawAnswer{response.status, decode_body_text(response.body, response.content_type)};
}

}  // namespace virelantix::apis::internal
