/*
 * Checks the status helpers against fixed tables. status_text must give the code and its reason
 * phrase, or "<unknown status code>" for codes such as 306, 425, 499, 509 and 600. is_error_status
 * must be true from 400 to 599 and false on either side.
 */
#include "apis/status.h"

#include <gtest/gtest.h>

namespace virelantix::apis {
namespace {

TEST(StatusText, ReasonPhrases) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {306, "306 <unknown status code>"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {425, "425 <unknown status code>"},
      {451, "451 Unavailable For Legal Reasons"},
      {499, "499 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {511, "511 Network Authentication Required"},
      {600, "600 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(StatusText, ErrorClasses) {
  const std::pair<std::uint16_t, bool> cases[] = {
      {100, false}, {204, false}, {302, false}, {399, false}, {400, true},
      {499, true},  {500, true},  {599, true},  {600, false}, {999, false}};
  // The streamed status names the failing row, which the shared loop would otherwise hide.
  for (const auto& [status, error] : cases) EXPECT_EQ(is_error_status(status), error) << status;
}

}  // namespace
}  // namespace virelantix::apis
