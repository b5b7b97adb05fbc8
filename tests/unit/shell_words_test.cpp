/*
 * Pins down how a command line is split into words and how words are quoted for a shell, so that
 * joining a list and splitting the result gives the same list back.
 */
#include <gtest/gtest.h>

#include "platform/shell_words.h"

using vantrel::platform::join_shell_words;
using vantrel::platform::shell_quote;
using vantrel::platform::split_shell_words;

TEST(ShellWords, SplitsByPosixRules) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"'single $HOME'", {"single $HOME"}},
      {"\"double \\\"q\\\" \\$x \\n\"", {"double \"q\" $x \\n"}},
      {"back\\ slash", {"back slash"}},
      {"adj'a'\"b\"c", {"adjabc"}},
      {"''", {""}},
      {"open -a /Applications/Google\\ Chrome.app %s", {"open", "-a", "/Applications/Google Chrome.app", "%s"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.text);
    ASSERT_TRUE(words) << c.text;
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(ShellWords, RefusesUnfinishedQuotes) {
  // Each text ends inside an open quote or right after a backslash, and gets no result at all
  // rather than the words read so far.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_FALSE(split_shell_words(bad)) << bad;
}

TEST(ShellWords, QuotingRoundTripsHostileText) {
  const std::vector<std::string> hostile = {"$(touch /tmp/x)", "a;b", "`id`", "it's", "two words",
                                            "line\nbreak", "\"dq\"", ""};
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added, and
  // a new one opened.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  auto back = split_shell_words(join_shell_words(hostile));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hostile);
}
