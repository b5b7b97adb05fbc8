#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::comms {

using platform::Json;

// Removes login banners from a command's error output, then trims it.
std::string remove_banners(const std::string& error_text);

// True when the error text holds only known noise (host keys added, X11
// chatter, ...). Text that mentions qsub is never noise.
bool is_noise(const std::string& error_text);

// Removes a site's login notice ("<word> ... TYPING exit.") from standard
// output; an empty word matches nothing.
std::string remove_site_banner(const std::string& output, const std::string& banner_word);

// True when output of this command line is routine and logged at debug.
bool is_routine_output(const std::string& command_line);

// One line of streamed output as the transfer view shows it: colour-code
// remains removed, then only printable ASCII kept.
std::string clean_stream_line(const std::string& line);

// The JSON object that remote tools print between the last two `token`
// markers. `problem` receives why nothing was found (empty on success).
Json extract_marked_json(const std::string& text, const std::string& token, std::string* problem);

// The text between the first and the last `token` marker, byte for byte
// (login banners may come before and after); none without two markers.
std::optional<std::string> extract_marked_text(const std::string& text, const std::string& token);

inline constexpr const char* kJsonToken = "Vantrel-json-token";

}  // namespace vantrel::comms
