#include "opawasm/builtins/capabilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "opawasm/builtins/table.h"

namespace virelantix::opawasm::builtins {
namespace {

std::string source_file(const std::string& name) {
  const char* root = std::getenv("VIRELANTIX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : VIRELANTIX_SOURCE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pinned compiler's capabilities and the names it builds into modules,
// as scripts/update-opa-capabilities.sh wrote them.
const nlohmann::ordered_json& compiler() {
  static const auto c = nlohmann::ordered_json::parse(source_file("cmake/opa/capabilities.json"));
  return c;
}
const std::set<std::string>& compiled_in() {
  static const auto c = read_name_list(source_file("cmake/opa/compiled-in.txt"));
  return c;
}

// Every built-in that a module compiled by the pinned opa may import is in
// the table, and the table holds nothing else but "object.union_n", which
// that compiler builds into the module and older modules still import.
TEST(Capabilities, TableFollowsThePinnedCompiler) {
  ASSERT_GT(compiled_in().size(), 50u);
  std::set<std::string> known;
  for (const auto& b : compiler()["builtins"]) {
    const std::string name = b["name"];
    known.insert(name);
    const bool deprecated = b.value("deprecated", false);
    if (compiled_in().count(name) || deprecated) continue;
    EXPECT_TRUE(resolve(name).has_value()) << name << " may be imported but is not in the table";
  }
  std::vector<std::string> table_compiled_in;
  for (std::string_view name : names()) {
    EXPECT_TRUE(known.count(std::string(name))) << name << " is no built-in of the pinned opa";
    if (compiled_in().count(std::string(name))) table_compiled_in.emplace_back(name);
  }
  EXPECT_EQ(table_compiled_in, std::vector<std::string>{"object.union_n"});
}

TEST(Capabilities, KeepsWhatModulesBuildInAndWhatTheTableOffers) {
  auto out = capabilities(compiler(), compiled_in());
  ASSERT_TRUE(out) << out.error().message();
  std::set<std::string> kept;
  for (const auto& b : (*out)["builtins"]) kept.insert(b["name"]);
  for (const auto& b : compiler()["builtins"]) {
    const std::string name = b["name"];
    const bool want = compiled_in().count(name) || offered(name);
    EXPECT_EQ(kept.count(name) == 1, want) << name;
  }
  // Built into modules, offered, not implemented, refused, outside the table.
  for (const char* name : {"regex.match", "count", "print", "object.union_n", "regex.split",
                           "strings.render_template", "internal.print", "time.now_ns"})
    EXPECT_TRUE(kept.count(name)) << name;
  for (const char* name : {"graphql.parse", "rego.parse_module", "http.send", "net.lookup_ip_addr",
                           "providers.aws.sign_req", "cast_array"})
    EXPECT_FALSE(kept.count(name)) << name;
  // Declarations and the rest of the document as the compiler has them.
  for (const auto& b : (*out)["builtins"]) {
    bool found = false;
    for (const auto& c : compiler()["builtins"])
      if (c["name"] == b["name"]) {
        EXPECT_EQ(b, c) << b["name"];
        found = true;
      }
    EXPECT_TRUE(found);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : out->items()) {
    keys.push_back(k);
    if (k != "builtins") {
      EXPECT_EQ(v, compiler()[k]) << k;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"builtins", "future_keywords", "wasm_abi_versions",
                                            "features"}));
}

TEST(Capabilities, RefusesADocumentWithoutBuiltins) {
  EXPECT_FALSE(capabilities(nlohmann::ordered_json::object(), {}));
  EXPECT_FALSE(capabilities(nlohmann::ordered_json::parse(R"({"builtins":[{"nom":"x"}]})"), {}));
  EXPECT_EQ(read_name_list("# comment\n\na\r\nb \n"), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace virelantix::opawasm::builtins
