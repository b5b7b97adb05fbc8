/*
 * Checks which user names are accepted and how a refusal is worded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/user_names.h"

namespace vantrel::platform {
namespace {

TEST(UserNames, PlainLoginNamesOnly) {
  const std::vector<std::string> valid{"ana", "sbxuser", "first.last", "a-b_c", "_svc", "9lives", "A",
                                       std::string(64, 'u')};
  for (const std::string& name : valid) EXPECT_TRUE(is_valid_user_name(name)) << name;
  // The last name needs its explicit length: without it the string would stop at the NUL and
  // become "a", which is valid. The 65 letters are one above the limit that the 64 above just
  // meet.
  const std::vector<std::string> refused{"", "-oProxyCommand=touch /tmp/x", "-l", ".hidden", "a:b", "a@b", "a/b",
                                         "a b", "a\tb", "a\nb", "$(x)", "`x`", "a;b", "a|b", "a&b", "'a'",
                                         "\"a\"", "a\\b", "a$", "a*", "a~", "é", std::string(65, 'u'),
                                         std::string("a\0b", 3)};
  for (const std::string& name : refused) EXPECT_FALSE(is_valid_user_name(name)) << name;
}

TEST(UserNames, TheRefusalNamesTheField) {
  EXPECT_EQ(user_name_error("ana", "username"), std::nullopt);
  // The field's name is quoted in the message, the rejected value is not.
  EXPECT_EQ(user_name_error("a:b", "user"),
            "Invalid 'user': a user name is 1 to 64 letters, digits, '.', '_' or '-', and starts with a letter, a "
            "digit or '_'.");
}

}  // namespace
}  // namespace vantrel::platform
