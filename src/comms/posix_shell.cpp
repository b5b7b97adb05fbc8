#include "comms/posix_shell.h"

#include "platform/shell_words.h"

namespace vantrel::comms {

RemoteText remote_text(const std::string& args, bool posix_shell) {
  if (!posix_shell) return {args, "", std::nullopt};
  const auto words = platform::split_shell_words(args);
  if (!words) return {"", "", "Unbalanced quotes in command: " + args};
  std::string script;
  for (const std::string& word : *words) script += (script.empty() ? "" : " ") + word;
  // The shell reads its script from the same input its commands would
  // read: the braces make it read the whole script first, and give the
  // commands no input, so that none of them swallows the rest. It exits
  // after it: a streamed command's input stays open for answers.
  return {"/bin/sh -s", "{\n" + script + "\n} </dev/null\nexit\n", std::nullopt};
}

}  // namespace vantrel::comms
