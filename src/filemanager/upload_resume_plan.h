#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::filemanager {

// What the login host says about an upload's destination before the rest
// of the file is sent.
struct RemoteUploadState {
  enum class Kind {
    Size,        // a file of `size` bytes is there (what a cut copy left)
    Absent,      // nothing there yet: the whole file is sent
    Folder,      // a folder of that name: nothing to resume
    NoRsync,     // the login host has no rsync to receive the rest
    Unreadable,  // no answer that makes sense (a cut connection, a banner)
  };
  Kind kind = Kind::Unreadable;
  std::uint64_t size = 0;
};

// The remote command that answers with one of the states above for the
// already expanded path `path` (taken literally).
std::string remote_upload_state_command(const std::string& path);

// Reads that command's output; anything else is Unreadable.
RemoteUploadState parse_remote_upload_state(std::string_view output);

// "209,715,200": byte counts a person can read at a glance.
std::string grouped_bytes(std::uint64_t bytes);

// The stream's line that says where the upload carries on from.
std::string resume_start_line(std::uint64_t have, std::uint64_t whole);

// rsync's argument text: sends what `remote` ("<user>@<host>:<path>")
// lacks of `local`, through `ssh_transport` (rsync's -e). With `append`
// the bytes already there are kept and only the rest is sent, then the
// whole file's checksum is compared (and the file sent again on a
// mismatch); without it (a destination as long as the source) rsync's own
// comparison decides which blocks to send. Every operand is one word, and
// rsync hands the remote path over its own protocol, never to a shell.
std::string resume_rsync_arguments(const std::string& ssh_transport, const std::string& local,
                                   const std::string& remote, bool append);

}  // namespace vantrel::filemanager
