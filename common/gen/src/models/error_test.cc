/*
 * Tests how the six error body records accept or refuse an already parsed JSON value, the order in
 * which array elements fill fields, the failure reasons that carry no position, and each record's
 * debug form with its escaping.
 */
#include "models/error.h"

#include <gtest/gtest.h>

#include "models/conflict_error.h"
#include "models/invalid_request_error.h"
#include "models/json_io.h"
#include "models/resource_exhausted_error.h"
#include "models/resource_not_found_error.h"
#include "models/unauthorized_error.h"

namespace virelantix::models {
namespace {

// Which of the six error body records accept a parsed body, in this order:
// InvalidRequestError, UnauthorizedError, ResourceNotFoundError, ConflictError,
// ResourceExhaustedError, Error.
std::string acceptance(const JsonValue& v) {
  std::string out;
  out += from_json_value<InvalidRequestError>(v) ? '1' : '.';
  out += from_json_value<UnauthorizedError>(v) ? '1' : '.';
  out += from_json_value<ResourceNotFoundError>(v) ? '1' : '.';
  out += from_json_value<ConflictError>(v) ? '1' : '.';
  out += from_json_value<ResourceExhaustedError>(v) ? '1' : '.';
  out += from_json_value<Error>(v) ? '1' : '.';
  return out;
}

TEST(ErrorBodyTest, AcceptanceDependsOnlyOnShape) {
  struct Case {
    const char* body;
    const char* accepted;
  };
  // Object keys are matched case-sensitively and undeclared keys are skipped. So
  // UnauthorizedError, which declares only message, accepts every object here whose single message
  // is a string. A declared key that is repeated, null or of the wrong type refuses the body. The
  // array form needs exactly as many strings as the record has fields, which is why ["f","m"] fits
  // only the two-field InvalidRequestError and Error.
  const Case cases[] = {
      {R"({"message":"m"})", ".1...."},
      {R"({"field":"f","message":"m","code":7})", "11...."},
      {R"({"field":5,"message":"m"})", ".1...."},
      {R"({"traceID":"t","message":"m"})", ".1...1"},
      {R"({"traceId":"t","message":"m"})", ".1...."},
      {R"({"resourceType":"r","identifier":"i","message":"m"})", ".1111."},
      {R"({"resourceType":"r","identifier":"i","message":"m","x":{"y":[null]}})", ".1111."},
      {R"({"resourceType":"r","identifier":null,"message":"m"})", ".1...."},
      {R"({"message":null})", "......"},
      {R"({"message":1})", "......"},
      {R"({"message":"a","message":"b"})", "......"},
      {R"({"field":"f","field":"f","message":"m"})",
       ".1...."},  // repeated undeclared keys are skipped
      {R"({"Message":"m"})", "......"},
      {R"({})", "......"},
      {R"({"field":"","message":""})", "11...."},
      {R"(["f","m"])", "1....1"},
      {R"(["m"])", ".1...."},
      {R"(["r","i","m"])", "..111."},
      {R"([])", "......"},
      {R"(["a","b","c","d"])", "......"},
      {R"([5])", "......"},
      {R"(["f",null])", "......"},
      {R"("message")", "......"},
      {R"(42)", "......"},
      {R"(true)", "......"},
      {R"(null)", "......"},
  };
  for (const Case& c : cases) {
    // Each body must parse first, so each row tests only the records' shape rules and never the
    // text syntax.
    auto v = parse_json_value(c.body);
    ASSERT_TRUE(v) << c.body;
    EXPECT_EQ(acceptance(*v), c.accepted) << c.body;
  }
}

TEST(ErrorBodyTest, ReadsFieldsInDeclarationOrder) {
  auto v = parse_json_value(R"(["r","i","m"])");
  ASSERT_TRUE(v);
  auto nf = from_json_value<ResourceNotFoundError>(*v);
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->resource_type, "r");
  EXPECT_EQ(nf->identifier, "i");
  EXPECT_EQ(nf->message, "m");
  // The object's keys come in the opposite order to the fields, yet each value lands by name; only
  // the array form depends on position.
  auto o = parse_json_value(R"({"message":"m","traceID":"t"})");
  ASSERT_TRUE(o);
  auto e = from_json_value<Error>(*o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->trace_id, "t");
  EXPECT_EQ(e->message, "m");
}

TEST(ErrorBodyTest, ReasonsHaveNoPosition) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // A parsed value has no line or column, so to_string returns the bare message. Too many array
  // elements here reads as an invalid length counted "in sequence", whereas the text reader
  // reports the same case as trailing characters.
  const Case cases[] = {
      {R"({"message":"m"})", "missing field `field`"},
      {R"(["f","m","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["f"])", "invalid length 1, expected struct InvalidRequestError with 2 elements"},
      {R"({"message":"a","message":"b"})", "duplicate field `message`"},
      {R"(7)", "invalid type: integer `7`, expected struct InvalidRequestError"},
  };
  for (const Case& c : cases) {
    auto v = parse_json_value(c.body);
    ASSERT_TRUE(v);
    auto r = from_json_value<InvalidRequestError>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.reason);
  }
}

TEST(ErrorBodyTest, DebugForms) {
  EXPECT_EQ(debug_form(Error{"t-1", "say \"hi\"\n"}),
            R"(Error { trace_id: "t-1", message: "say \"hi\"\n" })");
  EXPECT_EQ(debug_form(InvalidRequestError{"f", "m"}),
            R"(InvalidRequestError { field: "f", message: "m" })");
  EXPECT_EQ(debug_form(UnauthorizedError{"it's"}), R"(UnauthorizedError { message: "it's" })");
  EXPECT_EQ(
      debug_form(ResourceNotFoundError{"capsule", "ca-1", "\t\\"}),
      R"(ResourceNotFoundError { resource_type: "capsule", identifier: "ca-1", message: "\t\\" })");
  EXPECT_EQ(debug_form(ResourceExhaustedError{"", "", ""}),
            R"(ResourceExhaustedError { resource_type: "", identifier: "", message: "" })");
  EXPECT_EQ(debug_form(ConflictError{"r", "i", "m"}),
            R"(ConflictError { resource_type: "r", identifier: "i", message: "m" })");
  EXPECT_EQ(debug_form(UnauthorizedError{std::string("\0\x7f\xCC\x81", 4)}),
            R"(UnauthorizedError { message: "\0\u{7f}\u{301}" })");
}

}  // namespace
}  // namespace virelantix::models
