#include <gtest/gtest.h>

#include "platform/user_names.h"

namespace vantrel::platform {
namespace {

TEST(UserNames, PlainLoginNamesOnly) {
  for (const std::string name : {"ana", "sbxuser", "first.last", "a-b_c", "_svc", "9lives", "A", std::string(64, 'u')})
    EXPECT_TRUE(is_valid_user_name(name)) << name;
  for (const std::string name :
       {"", "-oProxyCommand=touch /tmp/x", "-l", ".hidden", "a:b", "a@b", "a/b", "a b", "a\tb", "a\nb", "$(x)",
        "`x`", "a;b", "a|b", "a&b", "'a'", "\"a\"", "a\\b", "a$", "a*", "a~", "é", std::string(65, 'u'),
        std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_user_name(name)) << name;
}

TEST(UserNames, TheRefusalNamesTheField) {
  EXPECT_EQ(user_name_error("ana", "username"), std::nullopt);
  EXPECT_EQ(user_name_error("a:b", "user"),
            "Invalid 'user': a user name is 1 to 64 letters, digits, '.', '_' or '-', and starts with a letter, a "
            "digit or '_'.");
}

}  // namespace
}  // namespace vantrel::platform
