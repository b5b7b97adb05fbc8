#include "platform/folder_safety.h"

#include <fmt/format.h>

#include <vector>

namespace vantrel::platform {
namespace {

// What keeps one step of the way to a program folder from being trusted.
// `is_the_folder`: the step is the program folder itself, which must not
// let others change it even where it guards its entries.
std::optional<std::string> step_problem(const fs::path& step, const EntryFacts& facts, bool is_the_folder) {
  const std::string name = step.string();
  switch (facts.kind) {
    case EntryKind::Missing:
      return fmt::format("{} does not exist", name);
    case EntryKind::Unreadable:
      return fmt::format("{} cannot be checked ({})", name, facts.error);
    case EntryKind::File:
    case EntryKind::Other:
      return fmt::format("{} is not a folder", name);
    case EntryKind::Symlink:
      // Only the folder holding a link can swap it; that folder is a step
      // of its own, and where the link leads is walked separately.
      if (facts.owner == EntryOwner::Other)
        return fmt::format("{} is a symbolic link of another account ({})", name, facts.owner_name);
      return std::nullopt;
    case EntryKind::Folder:
      break;
  }
  if (facts.owner == EntryOwner::Other)
    return fmt::format("{} belongs to another account ({})", name, facts.owner_name);
  if (facts.others_can_write && (is_the_folder || !facts.guards_entries))
    return fmt::format("{} can be changed by other accounts (mode {})", name, facts.access);
  return std::nullopt;
}

// Every step from the root down to `folder`, as written: "." and ".." and
// symbolic links resolve as the system resolves them. `passes_link` tells
// whether a step was a symbolic link.
std::optional<std::string> chain_problem(const fs::path& folder, const FolderSafety& safety, bool& passes_link) {
  std::vector<fs::path> steps;
  fs::path walked;
  for (const auto& part : folder) {
    if (part.empty()) continue;  // the trailing "/" of "/opt/kit/"
    walked /= part;
    steps.push_back(walked);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const EntryFacts facts = safety.inspect(steps[i]);
    if (auto problem = step_problem(steps[i], facts, i + 1 == steps.size())) return problem;
    passes_link = passes_link || facts.kind == EntryKind::Symlink;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> program_folder_problem(const fs::path& folder, const FolderSafety& safety) {
  if (folder.empty() || !folder.is_absolute()) return fmt::format("{} is not a full path", folder.string());
  bool passes_link = false;
  if (auto problem = chain_problem(folder, safety, passes_link)) return problem;
  if (!passes_link) return std::nullopt;
  // The way as written is safe; where its links lead must be too.
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return fmt::format("{} cannot be checked ({})", folder.string(), ec.message());
  bool again = false;
  return chain_problem(real, safety, again);
}

}  // namespace vantrel::platform
