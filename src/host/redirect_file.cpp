/*
 * Makes small HTML pages that send a browser on to a target address, and clears them away again.
 * write_redirect_file picks a random name, escapes the address into the page and writes it;
 * remove_redirect_files later recognises pages by prefix and suffix alone, so the name pattern is
 * what ties the two together.
 */
#include "host/redirect_file.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "platform/files.h"

namespace vantrel::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "open-";
constexpr const char* kSuffix = ".html";

std::string random_name() {
  unsigned char raw[8];
  // Eight random bytes give sixteen hex digits. A failure throws before a name exists, so no page
  // is written under a predictable one.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source for a redirect page");
  static const char* digits = "0123456789abcdef";
  std::string name = kPrefix;
  for (unsigned char b : raw) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name + kSuffix;
}

std::string html_attribute(const std::string& text) {
  std::string out;
  // One pass over the input keeps the ampersands of inserted entities from being escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string redirect_page(const std::string& target_url) {
  const std::string target = html_attribute(target_url);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
         "<title>Opening Vantrel</title>\n</head>\n<body>\n"
         "<p>Opening <a href=\"" + target + "\">Vantrel</a>&hellip;</p>\n</body>\n</html>\n";
}

bool is_redirect_page(const std::string& name) {
  // Ten is the length of the prefix plus the suffix (5 + 5), so something must stand between them;
  // the test also keeps size() - 5 from wrapping.
  return name.rfind(kPrefix, 0) == 0 && name.size() > 10 &&
         name.compare(name.size() - 5, 5, kSuffix) == 0;
}

}  // namespace

fs::path write_redirect_file(const fs::path& folder, const std::string& target_url) {
  fs::path file = folder / random_name();
  platform::write_file_or_throw(file, redirect_page(target_url), 0600);
  return file;
}

void remove_redirect_files(const fs::path& folder) {
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an end iterator, so the loop body does not
  // run.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (is_redirect_page(entry.path().filename().string())) fs::remove(entry.path(), ignored);
  }
}

std::string file_url(const fs::path& file) {
  static const char* digits = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are taken as unsigned: a negative char would be invalid for isalnum and as a table
  // index. A space (0x20) becomes %20.
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  return url;
}

}  // namespace vantrel::host
