/*
 * Exercises every operation against a local service double: each test scripts how the double
 * answers and calls an operation through a Configuration aimed at it. It then checks either the
 * request the double recorded or the decoded result and its error forms. The double's recorded
 * requests and scripted rules are shared state, so several loops call service().reset() before
 * each case. Coverage runs from request shape and default answers through error decoding by body
 * shape, status classes, charsets, deadlines, connection reuse, header checks, redirects and
 * client sharing.
 */
#include "apis/operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/service_double_test_base.h"

namespace virelantix::apis {
namespace {

using nlohmann::json;
using virelantix::testing::RecordedRequest;

// Fixture over the shared service double; its helpers build the configuration and pull the single
// recorded request.
class OperationsTest : public virelantix::testing::ServiceDoubleTest {
 protected:
  // The base URL comes from the double and includes the "/v1" prefix seen at the start of every
  // expected target; the fixed bearer token is what requests are checked against as "Bearer
  // bearer-tok".
  static Configuration config() {
    HttpClientSettings settings;
    settings.proxies = ProxyEnv{};
    Configuration c;
    c.client = HttpClient(settings);
    c.base_url = service().base_url();
    c.bearer_token = "bearer-tok";
    return c;
  }

  // EXPECT_EQ, not ASSERT, records a wrong count yet continues; the empty guard returns a default
  // request so front() is never called on an empty vector and the caller's field checks fail
  // instead.
  static RecordedRequest only_request() {
    auto reqs = recorded();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }
};

// The last field is left empty, and the seal case shows it is then omitted from the JSON: the tag
// serialises with only name, value, type and source.
models::Tag tag(std::string name) {
  return models::Tag{std::move(name), "v", models::TagTypeField::String, "s", std::nullopt};
}

// Any operation, run for its request only; the answer is not looked at.
using Call = std::function<void(const Configuration&)>;

// One request-shape expectation; a body of nullopt means the request must have no body and no
// content-type header, and bearer says whether an authorization header is expected.
struct ShapeCase {
  const char* what;
  Call call;
  const char* method;
  std::string target;  // below the double's origin
  std::optional<std::string> body;
  bool bearer;
};

// The models are built once outside the table because several cases capture them by reference.
TEST_F(OperationsTest, RequestShapes) {
  models::CreatePeerDomain peer;
  peer.nicknames = std::vector<std::string>{"web app"};
  peer.import_alias_for_child = "child";
  peer.display_name_for_child = "Child";
  peer.link_all = true;

  models::CapsuleSealRequest seal;
  seal.capsule_tags = {tag("pii")};
  seal.span_tags.unique_tags = {{tag("email"), 3}};
  seal.span_tags.elided_tags = {{"long", 12, 40}};
  seal.size = 1234;
  seal.create_token = "ct";

  models::AddCapsuleLogEntryRequest log;
  log.open_token = "ot";
  // Only the open token and returned_records are set; the expected access-log body shows every
  // other field serialised with its default, such as operation "read", empty tag sets and
  // filteredRecords 0.
  log.entry.read_info.returned_records = 2;

  models::DataTaggingHookInput hook;
  hook.records = {{{{"alice@example.com", "col/0"}}}};

  // Encoding examples traced through urlencode: "web app" gives "web+app", "a/b" gives "a%2Fb",
  // "~x" gives "%7Ex", and an empty domain id leaves "/domains//". Query pairs appear in parameter
  // order, and when every optional is absent no "?" is written.
  const ShapeCase cases[] = {
      {"peer lookup without query",
       [](auto& c) { (void)domain_get_peer(c, "dm-1", std::nullopt, std::nullopt); }, "GET",
       "/v1/domains/dm-1/peer-domain", std::nullopt, true},
      {"peer lookup, nickname with a space",
       [](auto& c) { (void)domain_get_peer(c, "dm-1", "web app", std::nullopt); }, "GET",
       "/v1/domains/dm-1/peer-domain?nickname=web+app", std::nullopt, true},
      {"peer lookup, both pairs in order",
       [](auto& c) { (void)domain_get_peer(c, "dm-1", "a/b", "~x"); }, "GET",
       "/v1/domains/dm-1/peer-domain?nickname=a%2Fb&alias=%7Ex", std::nullopt, true},
      {"empty domain id leaves an empty segment",
       [](auto& c) { (void)domain_get_peer(c, "", std::nullopt, std::nullopt); }, "GET",
       "/v1/domains//peer-domain", std::nullopt, true},
      {"authenticate: token exchange false, never a bearer token",
       [](auto& c) { (void)domain_authenticate(c, "dm-1", {"api-key"}, std::nullopt, false); },
       "POST", "/v1/domains/dm-1/authenticate?tokenExchange=false", R"({"token":"api-key"})",
       false},
      {"authenticate: both pairs",
       [](auto& c) { (void)domain_authenticate(c, "dm-1", {"k"}, "my idp", true); }, "POST",
       "/v1/domains/dm-1/authenticate?identityProviderName=my+idp&tokenExchange=true",
       R"({"token":"k"})", false},
      {"authenticate: no pairs",
       [](auto& c) { (void)domain_authenticate(c, "dm-1", {"k"}, std::nullopt, std::nullopt); },
       "POST", "/v1/domains/dm-1/authenticate", R"({"token":"k"})", false},
      {"open: identifiers encoded, empty read context still sent",
       [](auto& c) {
         (void)domain_open_capsule(c, "dm/1", "ca 1+", "", {"k", 42});
       },
       "POST", "/v1/domains/dm%2F1/capsules/ca+1%2B/open?readContext=",
       R"({"encryptedDek":"k","keyID":42})", true},
      {"open: read context encoded",
       [](auto& c) {
         (void)domain_open_capsule(c, "dm-1", "ca-1", "r&x=\xC3\xA9", {"k", -1});
       },
       "POST", "/v1/domains/dm-1/capsules/ca-1/open?readContext=r%26x%3D%C3%A9",
       R"({"encryptedDek":"k","keyID":-1})", true},
      {"create capsule with the empty object",
       [](auto& c) { (void)domain_create_capsule(c, "dm-1", "write ctx", json::object()); }, "POST",
       "/v1/domains/dm-1/capsules?writeContext=write+ctx", "{}", true},
      {"create capsule with any value",
       [](auto& c) {
         (void)domain_create_capsule(c, "dm-1", "w", json{{"b", 1}, {"a", {true}}});
       },
       "POST", "/v1/domains/dm-1/capsules?writeContext=w", R"({"a":[true],"b":1})", true},
      {"create peer domain", [&](auto& c) { (void)domain_create_peer_domain(c, "dm-1", peer); },
       "POST", "/v1/domains/dm-1/peer-domain",
       R"({"nicknames":["web app"],"importAliasForChild":"child","displayNameForChild":"Child","linkAll":true})",
       true},
      {"access log", [&](auto& c) { (void)domain_add_access_log_entry(c, "dm-1", "ca-1", log); },
       "POST", "/v1/domains/dm-1/capsules/ca-1/log",
       R"({"openToken":"ot","entry":{"operation":"read","readInfo":{"parameters":{},)"
       R"("allowedTags":{"uniqueTags":[],"elidedTags":[]},"redactedTags":{"uniqueTags":[],"elidedTags":[]},)"
       R"("tokenizedTags":{"uniqueTags":[],"elidedTags":[]},"returnedRecords":2,"filteredRecords":0}}})",
       true},
      {"seal", [&](auto& c) { (void)domain_seal_capsule(c, "dm-1", "ca-1", seal); }, "POST",
       "/v1/domains/dm-1/capsules/ca-1/seal",
       R"({"capsuleTags":[{"name":"pii","value":"v","type":"string","source":"s"}],)"
       R"("spanTags":{"uniqueTags":[{"tag":{"name":"email","value":"v","type":"string","source":"s"},"occurrences":3}],)"
       R"("elidedTags":[{"tagName":"long","numUniqueTags":12,"totalOccurrences":40}]},"size":1234,"createToken":"ct"})",
       true},
      {"hook invoke with write context",
       [&](auto& c) { (void)domain_data_tagging_hook_invoke(c, "dm-1", "h\xC3\xA9 1", hook, "w"); },
       "POST", "/v1/domains/dm-1/hooks/data-tagging/h%C3%A9+1/invoke?writeContext=w",
       R"({"records":[{"elements":[{"content":"alice@example.com","path":"col/0"}]}]})", true},
      {"hook invoke without write context",
       [&](auto& c) { (void)domain_data_tagging_hook_invoke(c, "dm-1", "h", hook, std::nullopt); },
       "POST", "/v1/domains/dm-1/hooks/data-tagging/h/invoke",
       R"({"records":[{"elements":[{"content":"alice@example.com","path":"col/0"}]}]})", true},
  };
  // Each case resets the double so only_request sees that case's exchange alone, and gets a fresh
  // config(); the call's result is discarded because only the request is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(service().reset());
    c.call(config());
    const RecordedRequest r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header_count("user-agent"), 0);
    EXPECT_EQ(r.header_count("expect"), 0);
    if (c.bearer) {
      EXPECT_EQ(r.header("authorization"), "Bearer bearer-tok");
    } else {
      EXPECT_EQ(r.header_count("authorization"), 0);
    }
    // A JSON body brings exactly one content-type header; a bodiless GET carries none.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.header_count("content-type"), 1);
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.header_count("content-type"), 0);
    }
  }
}

// The base URL is concatenated without normalising, so an added trailing slash yields
// "/v1//domains/..."; the user agent is sent verbatim, and a reset bearer token means no
// authorization header at all.
TEST_F(OperationsTest, UserAgentAndBaseUrlAreUsedAsGiven) {
  Configuration c = config();
  c.user_agent = "engine/1.0";
  c.bearer_token.reset();
  c.base_url += "/";
  ASSERT_TRUE(domain_get_peer(c, "dm-1", std::nullopt, std::nullopt));
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.target, "/v1//domains/dm-1/peer-domain");
  EXPECT_EQ(r.header("user-agent"), "engine/1.0");
  EXPECT_EQ(r.header_count("authorization"), 0);
}

// Unscripted, the double answers with its default records; the steps run in order because opening,
// sealing and logging reuse the id and key material returned by domain_create_capsule.
TEST_F(OperationsTest, DefaultAnswersDecode) {
  const Configuration c = config();
  auto peer = domain_get_peer(c, "dm-1", "n", std::nullopt);
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->id, "dm-PeerDomain1");

  auto auth = domain_authenticate(c, "dm-1", {std::string(virelantix::testing::kTestApiKey)},
                                  std::nullopt, false);
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_FALSE(auth->token.empty());

  auto created = domain_create_capsule(c, "dm-1", "w", json::object());
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id.substr(0, 3), "ca-");

  auto opened = domain_open_capsule(c, "dm-1", created->id, "r",
                                    {created->encrypted_data_key, created->key_encryption_key_id});
  ASSERT_TRUE(opened) << opened.error().text();

  auto peer_domain = domain_create_peer_domain(c, "dm-1", {});
  ASSERT_TRUE(peer_domain) << peer_domain.error().text();
  EXPECT_EQ(peer_domain->api_key, "peer-api-key");

  models::DataTaggingHookInput input;
  input.records = {{{{"a", "p"}, {"b", "q"}}}};
  auto hooked = domain_data_tagging_hook_invoke(c, "dm-1", "h", input, "w");
  ASSERT_TRUE(hooked) << hooked.error().text();
  ASSERT_EQ(hooked->records.size(), 1u);
  EXPECT_EQ(hooked->records[0].elements.size(), 2u);

  // Seal and log take default-constructed bodies and return no record, so success is just a truthy
  // expected.
  EXPECT_TRUE(domain_seal_capsule(c, "dm-1", created->id, {}));
  EXPECT_TRUE(domain_add_access_log_entry(c, "dm-1", created->id, {}));
}

// An error answer of `status` with `body` to `operation`, then the
// decoded entity's variant (nothing when absent) and the text form.
struct ErrorCase {
  const char* what;
  const char* operation;
  int status;
  std::string body;
  std::optional<std::string> variant;
  std::string text;
};

// Takes a void result so every operation can share it; value-returning ones pass through
// drop_value first. The raw content must survive verbatim, the entity must exist exactly when a
// variant name is expected, and text() and status() must agree with the response.
template <class E>
void check_error(const tl::expected<void, Error<E>>& result, const ErrorCase& c) {
  ASSERT_FALSE(result);
  const auto* response = result.error().as_response_error();
  ASSERT_NE(response, nullptr) << result.error().debug();
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->content, c.body);
  EXPECT_EQ(response->entity.has_value(), c.variant.has_value());
  if (response->entity && c.variant) {
    EXPECT_EQ(response->entity->variant_name(), *c.variant);
  }
  EXPECT_EQ(result.error().text(), c.text);
  EXPECT_EQ(result.error().status(), c.status);
}

// Keeps the error and discards any success value; a success becomes an empty void success, which
// check_error's ASSERT_FALSE then rejects.
template <class T, class E>
tl::expected<void, Error<E>> drop_value(tl::expected<T, Error<E>> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return {};
}

// The variant follows the body's shape, not the status: {"message":"gone"} at 404 decodes as
// Status401, two strings at 500 as Status400, and a 409 body with extra fields still matches the
// message-only shape. Each operation has its own enumeration, so "[]" is UnknownValue for the seal
// but Status403 for the access log. Bodies that are not one JSON value, such as HTML, empty text
// or two values, leave the entity absent, while a JSON value matching no shape becomes
// UnknownValue.
TEST_F(OperationsTest, ErrorAnswersDecodeByShape) {
  const ErrorCase cases[] = {
      {"field and message", "domain_seal_capsule", 400, R"({"field":"f","message":"m"})",
       "Status400", "error in response: status code 400 Bad Request"},
      {"message only, whatever the status", "domain_seal_capsule", 404, R"({"message":"gone"})",
       "Status401", "error in response: status code 404 Not Found"},
      {"three strings", "domain_seal_capsule", 404, R"(["capsule","ca-1","no such capsule"])",
       "Status404", "error in response: status code 404 Not Found"},
      {"two strings", "domain_seal_capsule", 500, R"(["a","b"])", "Status400",
       "error in response: status code 500 Internal Server Error"},
      {"one string", "domain_seal_capsule", 401, R"(["no"])", "Status401",
       "error in response: status code 401 Unauthorized"},
      {"message of the wrong type", "domain_seal_capsule", 400, R"({"field":"f","message":5})",
       "UnknownValue", "error in response: status code 400 Bad Request"},
      {"HTML page", "domain_seal_capsule", 500, "<html><body>oops</body></html>", std::nullopt,
       "error in response: status code 500 Internal Server Error"},
      {"empty body", "domain_seal_capsule", 429, "", std::nullopt,
       "error in response: status code 429 Too Many Requests"},
      {"two values", "domain_seal_capsule", 400, R"({"message":"a"} {"message":"b"})", std::nullopt,
       "error in response: status code 400 Bad Request"},
      {"a JSON string", "domain_seal_capsule", 500, R"("oops")", "UnknownValue",
       "error in response: status code 500 Internal Server Error"},
      {"unknown status", "domain_seal_capsule", 499, R"({})", "UnknownValue",
       "error in response: status code 499 <unknown status code>"},
      {"empty array to the seal", "domain_seal_capsule", 403, "[]", "UnknownValue",
       "error in response: status code 403 Forbidden"},
      {"empty array to the access log", "domain_add_access_log_entry", 403, "[]", "Status403",
       "error in response: status code 403 Forbidden"},
      {"conflict body reads as the message-only variant", "domain_create_peer_domain", 409,
       R"({"resourceType":"domain","identifier":"x","message":"exists"})", "Status401",
       "error in response: status code 409 Conflict"},
      {"whitespace around the value", "domain_get_peer", 400, " \n{\"message\":\"m\"}\n ",
       "Status401", "error in response: status code 400 Bad Request"},
  };
  const Configuration c = config();
  for (const auto& e : cases) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(service().reset());
    script(virelantix::testing::reply_rule(
        e.operation,
        {{"status", e.status}, {"body", e.body}, {"content_type", "application/json"}}));
    // Any operation name not matched earlier falls through to domain_get_peer.
    const std::string op = e.operation;
    if (op == "domain_seal_capsule") {
      check_error(domain_seal_capsule(c, "dm-1", "ca-1", {}), e);
    } else if (op == "domain_add_access_log_entry") {
      check_error(domain_add_access_log_entry(c, "dm-1", "ca-1", {}), e);
    } else if (op == "domain_create_peer_domain") {
      check_error(drop_value(domain_create_peer_domain(c, "dm-1", {})), e);
    } else {
      check_error(drop_value(domain_get_peer(c, "dm-1", std::nullopt, std::nullopt)), e);
    }
  }
}

// debug() quotes the raw content with quotes, backslashes and tabs escaped. An UnknownValue object
// lists its keys sorted, "a" before "b", even though content keeps them in received order.
TEST_F(OperationsTest, DebugForms) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string debug;
  };
  const Case cases[] = {
      {"invalid request", 400, R"({"field":"f","message":"say \"hi\""})",
       R"(ResponseError(ResponseContent { status: 400, content: "{\"field\":\"f\",\"message\":\"say \\\"hi\\\"\"}", )"
       R"(entity: Some(Status400(InvalidRequestError { field: "f", message: "say \"hi\"" })) }))"},
      {"unauthorized", 401, R"({"message":"no"})",
       R"(ResponseError(ResponseContent { status: 401, content: "{\"message\":\"no\"}", )"
       R"(entity: Some(Status401(UnauthorizedError { message: "no" })) }))"},
      {"not found", 404, R"(["t","i","m"])",
       R"(ResponseError(ResponseContent { status: 404, content: "[\"t\",\"i\",\"m\"]", )"
       R"(entity: Some(Status404(ResourceNotFoundError { resource_type: "t", identifier: "i", message: "m" })) }))"},
      {"a string", 500, "\"oops\"",
       R"(ResponseError(ResponseContent { status: 500, content: "\"oops\"", entity: Some(UnknownValue(String("oops"))) }))"},
      {"a structure", 500, R"({"b":[1,2.5,null,true],"a":{"x":"y"}})",
       R"(ResponseError(ResponseContent { status: 500, content: "{\"b\":[1,2.5,null,true],\"a\":{\"x\":\"y\"}}", )"
       R"(entity: Some(UnknownValue(Object {"a": Object {"x": String("y")}, "b": Array [Number(1), Number(2.5), Null, Bool(true)]})) }))"},
      {"not JSON", 502, "bad\tgateway",
       R"(ResponseError(ResponseContent { status: 502, content: "bad\tgateway", entity: None }))"},
  };
  const Configuration c = config();
  for (const auto& e : cases) {
    SCOPED_TRACE(e.what);
    script(virelantix::testing::reply_rule("domain_data_tagging_hook_invoke",
                                           {{"status", e.status}, {"body", e.body}}));
    // The empty hook input is enough, because only the error answer is checked.
    auto result = domain_data_tagging_hook_invoke(c, "dm-1", "h", {}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), e.debug);
  }
}

// Record-returning operations decode any status outside 400 to 599 as an answer. The void reports
// succeed on a 2xx without parsing, as the seal with "not json" and the log's empty 204 show
// below.
TEST_F(OperationsTest, SuccessPathForStatusesOutsideTheErrorClasses) {
  const Configuration c = config();
  // A 302 that is not followed (no location) and a 600 are success answers.
  for (int status : {302, 600, 201}) {
    SCOPED_TRACE(status);
    script(virelantix::testing::reply_rule("domain_get_peer",
                                           {{"status", status}, {"json", {{"id", "dm-x"}}}}));
    auto peer = domain_get_peer(c, "dm-1", std::nullopt, std::nullopt);
    ASSERT_TRUE(peer) << peer.error().debug();
    EXPECT_EQ(peer->id, "dm-x");
  }
  // Without an answer record the body is never parsed.
  script(virelantix::testing::reply_rule("domain_seal_capsule",
                                         {{"status", 200}, {"body", "not json"}}));
  EXPECT_TRUE(domain_seal_capsule(c, "dm-1", "ca-1", {}));
  script(virelantix::testing::reply_rule("domain_add_access_log_entry", {{"status", 204}}));
  EXPECT_TRUE(domain_add_access_log_entry(c, "dm-1", "ca-1", {}));
}

// Void operations are stricter: 302, 304 and 600 become ResponseError values with the status and
// reason in text(), even with a JSON message body, while every status from 200 to 299 succeeds.
TEST_F(OperationsTest, ReportsWithoutAnswerRecordNeedA2xxStatus) {
  const Configuration c = config();
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {302, "error in response: status code 302 Found"},
      {304, "error in response: status code 304 Not Modified"},
      {600, "error in response: status code 600 <unknown status code>"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.status);
    script(virelantix::testing::reply_rule("domain_seal_capsule",
                                           {{"status", e.status}, {"json", {{"message", "m"}}}}));
    auto sealed = domain_seal_capsule(c, "dm-1", "ca-1", {});
    ASSERT_FALSE(sealed);
    ASSERT_NE(sealed.error().as_response_error(), nullptr) << sealed.error().debug();
    EXPECT_EQ(sealed.error().status(), e.status);
    EXPECT_EQ(sealed.error().text(), e.text);

    script(virelantix::testing::reply_rule("domain_add_access_log_entry", {{"status", e.status}}));
    auto logged = domain_add_access_log_entry(c, "dm-1", "ca-1", {});
    ASSERT_FALSE(logged);
    EXPECT_EQ(logged.error().status(), e.status);
  }
  for (int status : {200, 201, 202, 204, 299}) {
    script(virelantix::testing::reply_rule("domain_seal_capsule", {{"status", status}}));
    EXPECT_TRUE(domain_seal_capsule(c, "dm-1", "ca-1", {})) << status;
  }
}

// Each body fails at a different stage: empty, non-JSON, trailing text after a value, a wrong
// field type, a missing id and 100000 levels of nesting. All end as ErrorKind::Decode with the
// same text and debug prefixes.
TEST_F(OperationsTest, UndecodableSuccessBodiesAreDecodeErrors) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string bodies[] = {"", "not json", R"({"id":"a"} x)", R"({"id":5})", R"({})", deep};
  const Configuration c = config();
  for (const auto& body : bodies) {
    // Trimmed to 20 characters so the 200000-character body does not flood the trace.
    SCOPED_TRACE(body.substr(0, 20));
    script(virelantix::testing::reply_rule("domain_get_peer", {{"status", 200}, {"body", body}}));
    auto peer = domain_get_peer(c, "dm-1", std::nullopt, std::nullopt);
    ASSERT_FALSE(peer);
    ASSERT_EQ(peer.error().kind(), ErrorKind::Decode) << peer.error().debug();
    EXPECT_EQ(peer.error().text().substr(0, 15), "error in JSON: ");
    EXPECT_EQ(peer.error().debug().substr(0, 14), "Decode(Error(\"");
  }
}

// text() and debug() are both assembled from the same message, line and column of the decode
// error; for {"id":5} the message names the integer and the expected string.
TEST_F(OperationsTest, DecodeErrorForms) {
  script(virelantix::testing::reply_rule("domain_get_peer",
                                         {{"status", 200}, {"body", R"({"id":5})"}}));
  auto peer = domain_get_peer(config(), "dm-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(peer);
  const auto* d = peer.error().as_decode();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(peer.error().text(), "error in JSON: " + d->message + " at line " +
                                     std::to_string(d->line) + " column " +
                                     std::to_string(d->column));
  EXPECT_EQ(peer.error().debug(), "Decode(Error(\"" + d->message +
                                      "\", line: " + std::to_string(d->line) +
                                      ", column: " + std::to_string(d->column) + "))");
  EXPECT_EQ(d->message, "invalid type: integer `5`, expected a string");

  // A 204 with no body, to an operation with an answer record.
  script(virelantix::testing::reply_rule("domain_open_capsule", {{"status", 204}}));
  // With no body, decoding sees end of input, so a 204 is an error for an operation that expects a
  // record.
  auto opened = domain_open_capsule(config(), "dm-1", "ca-1", "r", {});
  ASSERT_FALSE(opened);
  ASSERT_NE(opened.error().as_decode(), nullptr) << opened.error().debug();
  EXPECT_EQ(opened.error().as_decode()->message, "EOF while parsing a value");
}

// An error answer nested 100000 deep is kept whole in content but decodes to no entity, so the
// failure stays a ResponseError rather than turning into a decode error.
TEST_F(OperationsTest, HostileErrorBodyLeavesTheEntityAbsent) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  script(virelantix::testing::reply_rule("domain_seal_capsule", {{"status", 400}, {"body", deep}}));
  auto result = domain_seal_capsule(config(), "dm-1", "ca-1", {});
  ASSERT_FALSE(result);
  const auto* response = result.error().as_response_error();
  ASSERT_NE(response, nullptr);
  EXPECT_FALSE(response->entity.has_value());
  EXPECT_EQ(response->content.size(), deep.size());
}

// The answer is decoded by its charset before JSON parsing: the scripted text is sent in the named
// charset and the decoded id must equal it in UTF-8. A declared ISO-8859-1 is honoured, a UTF-16
// byte-order mark is recognised without a declared charset, and invalid UTF-8 bytes become U+FFFD
// (EF BF BD).
TEST_F(OperationsTest, AnswerCharsets) {
  struct Case {
    const char* what;
    json reply;
    std::string id;
  };
  const Case cases[] = {
      {"declared Latin-1",
       {{"body", "{\"id\":\"caf\xC3\xA9\"}"},
        {"charset", "latin-1"},
        {"content_type", "application/json; charset=ISO-8859-1"}},
       "caf\xC3\xA9"},
      {"UTF-16 with a byte-order mark",
       {{"body", "{\"id\":\"\xE2\x82\xAC\"}"},
        {"charset", "utf-16"},  // writes a BOM
        {"content_type", "application/json"}},
       "\xE2\x82\xAC"},
      {"UTF-8 by default, bad bytes replaced",
       {{"body_base64", "eyJpZCI6ImH/YiJ9"},
        {"content_type", "application/json"}},  // {"id":"a\xFFb"}
       "a\xEF\xBF\xBD"
       "b"},
  };
  const Configuration c = config();
  for (const auto& e : cases) {
    SCOPED_TRACE(e.what);
    script(virelantix::testing::reply_rule("domain_get_peer", e.reply));
    auto peer = domain_get_peer(c, "dm-1", std::nullopt, std::nullopt);
    ASSERT_TRUE(peer) << peer.error().debug();
    EXPECT_EQ(peer->id, e.id);
  }
}

// A 200 ms deadline against a 3000 ms scripted delay ends as a Transport error flagged is_timeout.
// The second call, where the double drops the connection before replying, is also Transport but
// not a timeout, so callers can tell the two apart.
TEST_F(OperationsTest, ExpiredDeadlineIsDistinguishable) {
  script(virelantix::testing::reply_rule("domain_open_capsule", {{"delay_ms", 3000}}));
  auto opened = domain_open_capsule(config(), "dm-1", "ca-1", "r", {},
                                    CallOptions::within(std::chrono::milliseconds(200)));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_timeout());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(opened.error().text().starts_with("error in HTTP: deadline exceeded"));
  EXPECT_TRUE(opened.error().debug().starts_with("Transport(HttpError { kind: Timeout, "));

  script(virelantix::testing::reply_rule("domain_open_capsule", {{"drop", "before_reply"}}));
  opened = domain_open_capsule(config(), "dm-1", "ca-1", "r", {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Transport);
  EXPECT_FALSE(opened.error().is_timeout());
}

// One call is one exchange: an operation whose request reached the service
// on a reused connection that then closed is not sent again.
TEST_F(OperationsTest, DroppedReusedConnectionIsNotSentAgain) {
  // The kind of the call's error; nothing when it succeeded.
  using Outcome = std::optional<ErrorKind>;
  // Reduces any operation's result to its error kind, letting differently typed results share one
  // expectation.
  auto outcome = [](const auto& result) -> Outcome {
    if (result) return std::nullopt;
    return result.error().kind();
  };
  struct Case {
    const char* operation;
    std::function<Outcome(const Configuration&)> call;
  };
  const Case cases[] = {
      {"domain_authenticate",
       [&](auto& c) {
         return outcome(domain_authenticate(c, "dm-1", {"k"}, std::nullopt, false));
       }},
      {"domain_get_peer",
       [&](auto& c) { return outcome(domain_get_peer(c, "dm-1", std::nullopt, std::nullopt)); }},
      {"domain_create_peer_domain",
       [&](auto& c) { return outcome(domain_create_peer_domain(c, "dm-1", {})); }},
      {"domain_seal_capsule",
       [&](auto& c) { return outcome(domain_seal_capsule(c, "dm-1", "ca-1", {})); }},
  };
  // The first domain_get_peer leaves a pooled connection, and the scripted close then hits the
  // case's request on that same connection. Exactly two recorded requests, the second on the
  // first's connection, show the failed request was not resent on a fresh one. The GET case shows
  // this holds for reads too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_TRUE(service().reset());
    const Configuration configuration = config();
    ASSERT_TRUE(domain_get_peer(configuration, "dm-1", std::nullopt, std::nullopt));
    script(virelantix::testing::reply_rule(c.operation, {{"drop", "close_before_reply"}}));
    EXPECT_EQ(c.call(configuration), Outcome(ErrorKind::Transport));
    const auto reqs = recorded();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].operation, c.operation);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);
  }
}

// A bearer token containing CR LF fails with HttpErrorKind::Builder before anything is sent, and
// the error text does not echo the injected header.
TEST_F(OperationsTest, InvalidHeaderValuesAreRefusedBeforeSending) {
  Configuration bad_token = config();
  bad_token.bearer_token = "tok\r\nx-injected: yes";
  auto peer = domain_get_peer(bad_token, "dm-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(peer);
  ASSERT_NE(peer.error().as_transport(), nullptr);
  EXPECT_EQ(peer.error().as_transport()->kind, HttpErrorKind::Builder);
  EXPECT_EQ(peer.error().text().find("x-injected"), std::string::npos);

  Configuration bad_agent = config();
  bad_agent.user_agent = "agent\n";
  EXPECT_FALSE(domain_seal_capsule(bad_agent, "dm-1", "ca-1", {}));
  // Neither refused call reached the double.
  EXPECT_TRUE(recorded().empty());

  // Authentication sends no bearer token, so a bad one does not matter.
  EXPECT_TRUE(domain_authenticate(
      bad_token, "dm-1", {std::string(virelantix::testing::kTestApiKey)}, std::nullopt, false));
}

// Without a scheme the base URL is not absolute, so the call fails as Transport and sends nothing.
TEST_F(OperationsTest, BaseUrlThatIsNotAbsoluteFailsBeforeSending) {
  Configuration c = config();
  c.base_url = "127.0.0.1:" + std::to_string(service().port()) + "/v1";
  auto peer = domain_get_peer(c, "dm-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(OperationsTest, RedirectToAnotherOriginCarriesNoSecrets) {
  const std::string elsewhere = other_service().base_url() + "/domains/dm-1/peer-domain";
  // The authentication body holds the API key: it must not follow a 307.
  script(virelantix::testing::reply_rule(
      "domain_authenticate", {{"status", 307}, {"headers", {{"Location", elsewhere}}}}));
  auto auth = domain_authenticate(config(), "dm-1", {"api-key"}, std::nullopt, false);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().kind(), ErrorKind::Transport);

  // The 302 is followed to the other origin: the call succeeds with that service's answer.
  script(virelantix::testing::reply_rule(
      "domain_get_peer", {{"status", 302}, {"headers", {{"Location", elsewhere}}}}));
  auto peer = domain_get_peer(config(), "dm-1", std::nullopt, std::nullopt);
  ASSERT_TRUE(peer) << peer.error().debug();

  // The other service saw exactly one request, a GET without an authorization header, so the
  // authentication 307 was not followed there.
  auto there = other_service().requests();
  ASSERT_TRUE(there);
  ASSERT_EQ(there->size(), 1u);
  EXPECT_EQ((*there)[0].method, "GET");
  EXPECT_EQ((*there)[0].header_count("authorization"), 0);
}

// clone() yields a configuration with the same client; ten calls alternating between the original
// and the copy all land on the first request's connection.
TEST_F(OperationsTest, CopiesShareOneConnectionPool) {
  const Configuration c = config();
  const Configuration copy = c.clone();
  EXPECT_TRUE(c.client.same_client(copy.client));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(domain_get_peer(i % 2 ? c : copy, "dm-1", std::nullopt, std::nullopt));
  }
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs.front().connection);
}

// Two threads call through the original and its clone while each reply is delayed 300 ms. Both
// results start as an io error reading "not run", so a thread that never assigned would fail the
// asserts.
TEST_F(OperationsTest, ConcurrentCallsOverCopiesBothComplete) {
  script(virelantix::testing::reply_rule("domain_get_peer",
                                         {{"delay_ms", 300}, {"json", {{"id", "x"}}}}, 2));
  const Configuration c = config();
  const Configuration copy = c.clone();
  tl::expected<models::Domain, Error<DomainGetPeerError>> a =
      tl::unexpected(Error<DomainGetPeerError>::io({"not run"}));
  auto b = a;
  std::thread t1([&] { a = domain_get_peer(c, "dm-1", std::nullopt, std::nullopt); });
  std::thread t2([&] { b = domain_get_peer(copy, "dm-2", std::nullopt, std::nullopt); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(a->id, "x");
  EXPECT_EQ(b->id, "x");
}

// An io error has no status and is not a timeout; text and debug wrap the message as shown.
TEST(ErrorForms, IoVariant) {
  auto original = Error<DomainSealCapsuleError>::io({"disk gone"});
  const auto e = original;  // copies, also from a non-const value
  EXPECT_EQ(e.text(), "error in IO: disk gone");
  EXPECT_EQ(e.debug(), "Io(IoError(\"disk gone\"))");
  EXPECT_FALSE(e.is_timeout());
  EXPECT_FALSE(e.status().has_value());
}

// Spaces become "+", while "/", "~" and "+" are percent-encoded; UTF-8 bytes are escaped one by
// one, and "*", "-", "." and "_" pass through unchanged.
TEST(Urlencode, IsTheFormSerialisation) {
  EXPECT_EQ(urlencode("a b/c~+\xC3\xA9*-._"), "a+b%2Fc%7E%2B%C3%A9*-._");
  EXPECT_EQ(urlencode(""), "");
}

}  // namespace
}  // namespace virelantix::apis
