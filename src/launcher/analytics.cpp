/*
 * Sends JSON bodies and files over HTTP with libcurl and reports only whether the transfer itself
 * failed. Both senders get a handle with the shared limits from new_handle, add their own body,
 * run it through perform and then free the header list or form they built, which the handle does
 * not own.
 */
#include "launcher/analytics.h"

#include <curl/curl.h>

#include <memory>

namespace vantrel::launcher {
namespace {

using Curl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Claims every byte as handled: a smaller count would make libcurl abort the transfer, and with no
// callback it would print the reply to standard output.
size_t discard_reply(char*, size_t size, size_t count, void*) { return size * count; }

Curl new_handle(const std::string& url, long time_limit_s) {
  // A function-local static runs the global set-up once, even when several threads ask for their
  // first handle together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  Curl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, time_limit_s);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, std::min(time_limit_s, 5L));
  // Keeps libcurl from using signals for its time limits, which do not suit a program with
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_reply);
  return curl;
}

std::optional<std::string> perform(CURL* curl) {
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return std::string(curl_easy_strerror(code));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> post_json(const std::string& url, const Json& body, long time_limit_s) {
  Curl curl = new_handle(url, time_limit_s);
  if (!curl) return "cannot make an HTTP client";
  // Invalid UTF-8 becomes a replacement character; the default handler would throw.
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so `text` must outlive perform.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  auto error = perform(curl.get());
  curl_slist_free_all(headers);
  return error;
}

std::optional<std::string> upload_file(const std::string& url, const std::filesystem::path& file,
                                       const std::string& part_name, long time_limit_s) {
  Curl curl = new_handle(url, time_limit_s);
  if (!curl) return "cannot make an HTTP client";
  curl_mime* form = curl_mime_init(curl.get());
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, part_name.c_str());
  if (curl_mime_filedata(part, file.c_str()) != CURLE_OK) {
    curl_mime_free(form);
    return "cannot read " + file.string();
  }
  curl_mime_type(part, "text/plain");
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form);
  auto error = perform(curl.get());
  curl_mime_free(form);
  return error;
}

}  // namespace vantrel::launcher
