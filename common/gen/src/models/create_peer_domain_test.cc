/*
 * Tests the peer-domain bodies and answers: which members CreatePeerDomain writes and in what
 * order, the token body of DomainAuthenticate, and how the three domain answers read or fail. The
 * failure template gives each reader the same function type, so one table can mix answer types.
 */
#include "models/create_peer_domain.h"

#include <gtest/gtest.h>

#include "models/domain.h"
#include "models/domain_authenticate.h"
#include "models/domain_authenticate_response.h"
#include "models/json_io.h"
#include "models/new_domain_response.h"

namespace virelantix::models {
namespace {

TEST(CreatePeerDomainTest, WritesOnlyPresentFieldsInDeclarationOrder) {
  struct Case {
    const char* name;
    CreatePeerDomain body;
    const char* json;
  };
  // required_only is the base that the session and false-flag cases copy, so they differ from it
  // only by the fields named.
  CreatePeerDomain required_only;
  required_only.import_alias_for_child = "alias";
  required_only.display_name_for_child = "name";

  CreatePeerDomain session_form = required_only;
  session_form.nicknames = std::vector<std::string>{"web app"};
  session_form.link_all = true;

  // empty_nicknames sets no texts, so the two required keys are written as empty strings next to
  // an empty list.
  CreatePeerDomain empty_nicknames;
  empty_nicknames.nicknames = std::vector<std::string>{};

  // every_field alternates true and false, so a swapped pair of flags would show in the text.
  CreatePeerDomain every_field;
  every_field.nicknames = std::vector<std::string>{"a", "b"};
  every_field.import_alias_for_parent = "pa";
  every_field.import_alias_for_child = "ca";
  every_field.display_name_for_parent = "pd";
  every_field.display_name_for_child = "cd";
  every_field.link_all = false;
  every_field.link_identity_providers = true;
  every_field.link_facts = false;
  every_field.link_read_contexts = true;
  every_field.link_write_contexts = false;
  every_field.link_capabilities = true;
  every_field.link_domain_policy = false;
  every_field.link_capsule_access_log = true;
  every_field.link_control_log = false;
  every_field.link_capsule_manifest = true;

  CreatePeerDomain facts_false = required_only;
  facts_false.link_facts = false;

  const Case cases[] = {
      {"required only", required_only,
       R"({"importAliasForChild":"alias","displayNameForChild":"name"})"},
      {"session form", session_form,
       R"({"nicknames":["web app"],"importAliasForChild":"alias","displayNameForChild":"name","linkAll":true})"},
      {"empty texts and empty nickname list", empty_nicknames,
       R"({"nicknames":[],"importAliasForChild":"","displayNameForChild":""})"},
      {"link flag false is written", facts_false,
       R"({"importAliasForChild":"alias","displayNameForChild":"name","linkFacts":false})"},
      {"every field", every_field,
       R"({"nicknames":["a","b"],"importAliasForParent":"pa","importAliasForChild":"ca","displayNameForParent":"pd",)"
       R"("displayNameForChild":"cd","linkAll":false,"linkIdentityProviders":true,"linkFacts":false,)"
       R"("linkReadContexts":true,"linkWriteContexts":false,"linkCapabilities":true,"linkDomainPolicy":false,)"
       R"("linkCapsuleAccessLog":true,"linkControlLog":false,"linkCapsuleManifest":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.body), c.json) << c.name;
}

TEST(CreatePeerDomainTest, AuthenticationBodyCarriesTheToken) {
  // The quote inside the token is escaped in the written text.
  EXPECT_EQ(to_json(DomainAuthenticate{"k\"ey"}), R"({"token":"k\"ey"})");
}

TEST(CreatePeerDomainTest, DomainAnswersRead) {
  // Extra keys are skipped, including a nested one also named "token", and they leave the
  // top-level token intact.
  auto auth =
      from_json_text<DomainAuthenticateResponse>(R"({"expires":3,"token":"t","x":{"token":1}})");
  ASSERT_TRUE(auth) << auth.error().to_string();
  EXPECT_EQ(auth->token, "t");

  // A Domain reads from a one-element array or from an object with "id".
  auto peer_array = from_json_text<Domain>(R"(["dm-12345678901"])");
  ASSERT_TRUE(peer_array) << peer_array.error().to_string();
  EXPECT_EQ(peer_array->id, "dm-12345678901");
  auto peer_object = from_json_text<Domain>(R"({"id":"dm-12345678901"})");
  ASSERT_TRUE(peer_object);
  EXPECT_EQ(peer_object->id, "dm-12345678901");

  // The answer's keys may come in any order.
  auto created = from_json_text<NewDomainResponse>(R"({"apiKey":"secret","id":"dm-1"})");
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->id, "dm-1");
  EXPECT_EQ(created->api_key, "secret");
}

// The failure message of reading `text` as R, or "(read)" when it reads.
template <class R>
std::string failure(std::string_view text) {
  // The error is read only when the reading failed.
  auto r = from_json_text<R>(text);
  return r ? std::string("(read)") : r.error().message;
}

TEST(CreatePeerDomainTest, DomainAnswersFailAsAWhole) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  };
  // Each row must end in this message. The rows cover missing or null keys, arrays of the wrong
  // length, and a second array element reported as trailing characters. They also cover a scalar
  // where a record is due, and a key spelled "apikey" that does not count as "apiKey".
  const Case cases[] = {
      {failure<DomainAuthenticateResponse>, R"({})", "missing field `token`"},
      {failure<DomainAuthenticateResponse>, R"({"token":null})",
       "invalid type: null, expected a string"},
      {failure<DomainAuthenticateResponse>, R"([])",
       "invalid length 0, expected struct DomainAuthenticateResponse with 1 element"},
      {failure<DomainAuthenticateResponse>, R"(["t","u"])", "trailing characters"},
      {failure<DomainAuthenticateResponse>, R"(true)",
       "invalid type: boolean `true`, expected struct DomainAuthenticateResponse"},
      {failure<Domain>, R"({"nickname":"x"})", "missing field `id`"},
      {failure<Domain>, R"("dm-1")", R"(invalid type: string "dm-1", expected struct Domain)"},
      {failure<NewDomainResponse>, R"(["dm-1"])",
       "invalid length 1, expected struct NewDomainResponse with 2 elements"},
      {failure<NewDomainResponse>, R"({"id":"dm-1"})", "missing field `apiKey`"},
      {failure<NewDomainResponse>, R"({"id":"dm-1","apikey":"k"})", "missing field `apiKey`"},
  };
  // c.read is the per-type instantiation of failure, so one loop covers three answer types.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace virelantix::models
