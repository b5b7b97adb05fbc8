#pragma once
#include <filesystem>
#include <string>

namespace vantrel::host {

// Hands the browser an address that holds a secret (a one-time sign-in
// code, an application's password) without the address ever appearing on
// a command line, where any local user could read it: the browser is
// started on an owner-only (0600) page in `folder` that sends it on to
// `target_url`. Returns that page; throws std::runtime_error when it cannot
// be written. Each call makes a page of its own, named "open-<random>.html".
std::filesystem::path write_redirect_file(const std::filesystem::path& folder, const std::string& target_url);

// Removes the pages write_redirect_file left in `folder`.
void remove_redirect_files(const std::filesystem::path& folder);

// The file:// address of an absolute path, with every byte outside the
// unreserved set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& file);

}  // namespace vantrel::host
