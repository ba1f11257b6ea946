/*
 * Table-driven tests for the net.cidr_is_valid, net.cidr_expand, net.cidr_contains_matches and
 * net.cidr_merge built-ins. Each row gives the operands as JSON text and the expected outcome as
 * one string, either the result text or the error message, so success and failure cases share one
 * table per built-in. Separate tests check the two caps, kMaxExpandedAddresses and
 * kMaxContainsChecks, at and past their limits.
 */
#include "opawasm/builtins/impls/net.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::net {
namespace {

// Calls built-in F with one text argument per operand and turns its outcome into the single string
// that Case::want is compared with.
template <auto F>
std::string call(std::vector<std::string_view> args) {
  return test_support::outcome(test_support::call_json<F>(std::move(args)));
}

// One table row; `what` is streamed after a failed EXPECT_EQ so the failing row can be found.
struct Case {
  const char* what;
  std::vector<std::string_view> args;
  const char* want;  // result text, or the error message
};

TEST(NetCidrIsValid, Table) {
  const Case cases[] = {
      {"IPv4 block", {R"("192.168.1.0/24")"}, "true"},
      {"address bits beyond the prefix", {R"("192.168.1.7/24")"}, "true"},
      {"IPv6 block", {R"("2001:db8::/32")"}, "true"},
      {"IPv4-mapped IPv6", {R"("::ffff:10.0.0.0/104")"}, "true"},
      {"prefix with leading zeros", {R"("10.0.0.0/08")"}, "true"},
      {"prefix too long", {R"("192.168.1.0/33")"}, "false"},
      {"no prefix", {R"("192.168.1.0")"}, "false"},
      {"octet with leading zero", {R"("192.168.01.0/24")"}, "false"},
      {"octet too large", {R"("256.0.0.0/8")"}, "false"},
      {"zone", {R"("fe80::1%eth0/64")"}, "false"},
      {"two ellipses", {R"("1::2::3/64")"}, "false"},
      {"empty prefix", {R"("10.0.0.0/")"}, "false"},
      {"not a string", {"42"}, "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(call<&cidr_is_valid>(c.args), c.want) << c.what;
}

TEST(NetCidrExpand, Table) {
  const Case cases[] = {
      {"host bits are cleared first",
       {R"("192.168.1.1/30")"},
       R"(["192.168.1.0","192.168.1.1","192.168.1.2","192.168.1.3"])"},
      {"the last block of an octet",
       {R"("172.16.100.255/30")"},
       R"(["172.16.100.252","172.16.100.253","172.16.100.254","172.16.100.255"])"},
      {"one address", {R"("192.168.1.1/32")"}, R"(["192.168.1.1"])"},
      {"carry across octets", {R"("10.0.0.255/31")"}, R"(["10.0.0.254","10.0.0.255"])"},
      {"IPv6, compressed forms", {R"("2001:db8::/127")"}, R"(["2001:db8::","2001:db8::1"])"},
      {"invalid", {R"("192.168.1.1/33")"}, "net.cidr_expand: invalid CIDR address: 192.168.1.1/33"},
      {"past the cap",
       {R"("10.0.0.0/8")"},
       "net.cidr_expand: 10.0.0.0/8 holds 2^24 addresses, more than the 1048576 that one call may "
       "list"},
      {"IPv6 /64",
       {R"("2001:db8::/64")"},
       "net.cidr_expand: 2001:db8::/64 holds 2^64 addresses, more than the 1048576 that one call "
       "may list"},
  };
  for (const auto& c : cases) EXPECT_EQ(call<&cidr_expand>(c.args), c.want) << c.what;
}

TEST(NetCidrExpand, ListsTheWholeCappedBlock) {
  auto r = test_support::call_json<&cidr_expand>({R"("10.0.0.0/12")"});
  ASSERT_TRUE(r) << r.error().message();
  const auto list = nlohmann::json::parse(*r);
  EXPECT_EQ(list.size(), kMaxExpandedAddresses);
  EXPECT_EQ(list.front(), "10.0.0.0");
  EXPECT_EQ(list.back(), "10.9.99.99");  // set order is text order
}

TEST(NetCidrContainsMatches, Table) {
  const Case cases[] = {
      {"strings index themselves",
       {R"("1.1.1.0/24")", R"("1.1.1.1")"},
       R"([["1.1.1.0/24","1.1.1.1"]])"},
      {"arrays index by position",
       {R"(["1.1.2.0/24","1.1.1.0/24"])", R"(["1.1.1.1","1.1.2.1"])"},
       "[[0,1],[1,0]]"},
      {"array elements may carry data",
       {R"([["1.1.2.0/24",1],"1.1.1.0/24"])", R"(["1.1.1.1","1.1.2.1"])"},
       "[[0,1],[1,0]]"},
      {"objects index by key",
       {R"({"k1":"1.1.1.1/24","k2":["1.1.1.2/24",1]})", R"("1.1.1.128")"},
       R"([["k1","1.1.1.128"],["k2","1.1.1.128"]])"},
      {"a CIDR inside a CIDR",
       {R"("10.0.0.0/8")", R"(["10.1.0.0/16","11.0.0.0/16","10.0.0.0/7"])"},
       R"([["10.0.0.0/8",0]])"},
      {"IPv6 inside IPv6",
       {R"("2001:db8::/32")", R"(["2001:db8:1::/48","2001:db9::/48"])"},
       R"([["2001:db8::/32",0]])"},
      {"an IPv4 address in its mapped block",
       {R"("::ffff:0:0/96")", R"("10.1.2.3")"},
       R"([["::ffff:0:0/96","10.1.2.3"]])"},
      {"bad element of the second operand",
       {R"(["1.1.2.0/24"])", R"(["1.1.1.1",1])"},
       "net.cidr_contains_matches: operand 2: element must be string or non-empty array"},
      {"empty array element",
       {R"(["1.1.2.0/24"])", R"([[],"1.1.2.1"])"},
       "net.cidr_contains_matches: operand 2: element must be string or non-empty array"},
      {"neither address nor CIDR",
       {R"("1.1.1.0/24")", R"("nope")"},
       "net.cidr_contains_matches: not a valid textual representation of an IP address or CIDR: "
       "nope"},
      {"invalid CIDR on the left",
       {R"("1.1.1.0/99")", R"("1.1.1.1")"},
       "net.cidr_contains_matches: invalid CIDR address: 1.1.1.0/99"},
      // Sets as the module writes them, in its own element order: an
      // element is its own index, and pairs follow the elements, not their
      // places.
      {"sets of strings",
       {R"({"1.1.2.0/24", "1.1.1.0/24"})", R"({"1.1.2.1", "1.1.1.1"})"},
       R"([["1.1.1.0/24","1.1.1.1"],["1.1.2.0/24","1.1.2.1"]])"},
      {"sets of tuples",
       {R"({["1.1.2.0/24", "b"], ["1.1.1.0/24", "a"]})", R"({["1.1.1.1", 2], ["1.1.2.1", 1]})"},
       R"([[["1.1.1.0/24","a"],["1.1.1.1",2]],[["1.1.2.0/24","b"],["1.1.2.1",1]]])"},
      {"a set beside an array", {R"({"1.1.1.0/24"})", R"(["1.1.1.1"])"}, R"([["1.1.1.0/24",0]])"},
      {"an empty set", {"set()", R"("1.1.1.1")"}, "[]"},
      {"other kinds contribute nothing", {"1", R"("1.1.1.1")"}, "[]"},
      {"an empty first operand ends before the second is read", {"[]", "[1]"}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(call<&cidr_contains_matches>(c.args), c.want) << c.what;
}

// 4000 strings on each side: the guard compares 4000 with 10,000,000 / 4000 = 2500, so the call
// fails before the first check rather than after the 16,000,000 it would need.
TEST(NetCidrContainsMatches, RefusesOperandsBeyondTheCheckLimit) {
  std::string many = "[";
  for (int i = 0; i < 4000; ++i) many += std::string(i ? "," : "") + "\"10.0.0.1\"";
  many += "]";
  const std::string out = call<&cidr_contains_matches>({many, many});
  EXPECT_EQ(out,
            "net.cidr_contains_matches: 4000 by 4000 operands need more than the 10000000 checks "
            "that one call may make");
}

TEST(NetCidrMerge, Table) {
  const Case cases[] = {
      {"one block", {R"(["192.0.128.0/24"])"}, R"(["192.0.128.0/24"])"},
      {"duplicates", {R"(["192.0.128.0/24","192.0.128.0/24"])"}, R"(["192.0.128.0/24"])"},
      {"contained in everything", {R"(["192.0.128.0/24","0.0.0.0/0"])"}, R"(["0.0.0.0/0"])"},
      {"adjacent halves", {R"(["192.0.128.0/24","192.0.129.0/24"])"}, R"(["192.0.128.0/23"])"},
      {"three pieces",
       {R"(["192.0.2.112/30","192.0.2.116/31","192.0.2.118/31"])"},
       R"(["192.0.2.112/29"])"},
      {"not mergeable",
       {R"(["192.0.129.0/24","192.0.130.0/24"])"},
       R"(["192.0.129.0/24","192.0.130.0/24"])"},
      {"a merged range that is no single block",
       {R"(["10.0.0.1/32","10.0.0.2/31"])"},
       R"(["10.0.0.1/32","10.0.0.2/31"])"},
      {"merged across a block boundary",
       {R"(["10.0.0.1/32","10.0.0.2/31","10.0.0.4/30"])"},
       R"(["10.0.0.1/32","10.0.0.2/31","10.0.0.4/30"])"},
      {"a merged range of several blocks",
       {R"(["10.0.0.3/32","10.0.0.4/30","10.0.0.8/32"])"},
       R"(["10.0.0.3/32","10.0.0.4/30","10.0.0.8/32"])"},
      {"IPv6 with prefix",
       {R"(["2601:600:8a80:207e:a57d:7567:e2c9:e7b3/64","2601:600:8a80:207e:a57d:7567:e2c9:e7b3/128"])"},
       R"(["2601:600:8a80:207e::/64"])"},
      {"IPv6 halves", {R"(["2001:db8::/33","2001:db8:8000::/33"])"}, R"(["2001:db8::/32"])"},
      {"an IPv4 address stands for its classful network", {R"(["10.1.2.3"])"}, R"(["10.1.2.3/8"])"},
      {"IPv6 without prefix",
       {R"(["2601:600:8a80:207e:a57d:7567:e2c9:e7b3"])"},
       "net.cidr_merge: IPv6 invalid: needs prefix length"},
      {"not a string", {"[1]"}, "net.cidr_merge: element must be string"},
      {"not an array", {R"("10.0.0.0/8")"}, "net.cidr_merge: operand must be an array"},
      {"invalid CIDR", {R"(["10.0.0.0/40"])"}, "net.cidr_merge: invalid CIDR address: 10.0.0.0/40"},
      {"empty", {"[]"}, "[]"},
      // A mapped block sorts by bounds that carry the mapped prefix twice,
      // which lie below 0.255.255.255, so it stays beside the IPv4 block it
      // lies in and is folded only into a block at the start of the space.
      {"an IPv4-mapped block beside an IPv4 block",
       {R"(["1.0.0.0/8","::ffff:1.2.3.4/126"])"},
       R"(["1.0.0.0/8","1.2.3.4/30"])"},
      {"an IPv4-mapped block folded into the first block",
       {R"(["0.0.0.0/8","::ffff:1.2.3.4/126"])"},
       R"(["0.0.0.0/8"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(call<&cidr_merge>(c.args), c.want) << c.what;
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::net
