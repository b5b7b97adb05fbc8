/*
 * Fetches the queue statistics over HTTP with libcurl and stores them in a file.
 * download_queue_stats builds the address, calls http_get and writes the body only after both the
 * transport and the status have been checked. Each failure is logged and returns before the write.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "logs/logger.h"
#include "platform/files.h"
#include "smartq/queue_stats.h"

namespace vantrel::smartq {

using logs::Json;

namespace {

// Called by curl for each piece of the body. Returning less than it was given makes curl abort the
// transfer, so a body over the limit becomes a transport error in http_get.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  // Statistics are a few kilobytes; a body past this is not what we asked for.
  constexpr size_t kMaxBody = 32 * 1024 * 1024;
  if (body->size() + size * count > kMaxBody) return 0;
  body->append(data, size * count);
  return size * count;
}

}  // namespace

HttpAnswer http_get(const std::string& url, long time_limit_s) {
  // A static local is initialised once even when threads race here, so the global set-up precedes
  // the first handle made by this function.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  HttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    answer.error = "cannot make an HTTP client";
    return answer;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so the protocol limit has to be set for their targets too.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, time_limit_s);
  // Connecting gets at most 5 s of the total: the default 15 gives 5, a limit of 3 gives 3.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, std::min(time_limit_s, 5L));
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // The status stays 0 here, though the body may hold a part that arrived before the failure.
    answer.error = curl_easy_strerror(code);
    return answer;
  }
  // An answer such as 404 is no curl error by default, so it comes back with its status and body
  // for the caller to judge.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

bool download_queue_stats(const std::string& analytics_url, const std::filesystem::path& file,
                          logs::Logger& log) {
  const std::string url = analytics_url + "/api/v2/queue-stats?version=1";
  log.info(fmt::format("Downloading Queue Stats file from '{}' and saving to '{}'.", url, file.string()),
           Json{{"url", url}, {"file", file.string()}});
  // The check is on analytics_url because url is never empty once the path is appended.
  if (analytics_url.empty()) {
    log.error("Could not download QueueStats file: no analytics service is configured",
              Json{{"file", file.string()}, {"error", "no analytics service is configured"}});
    return false;
  }
  HttpAnswer answer = http_get(url);
  if (answer.error) {
    log.error(fmt::format("Could not download QueueStats file: {}", *answer.error),
              Json{{"url", url}, {"error", *answer.error}});
    return false;
  }
  if (answer.status != 200) {
    // The log takes at most the first 500 bytes of the body, as an error page can be long.
    log.error(fmt::format("Request to '{}' returned status code '{}': {}", url, answer.status,
                          answer.body.substr(0, 500)),
              Json{{"url", url}, {"status", answer.status}});
    return false;
  }
  if (auto error = platform::write_file_atomically(file, answer.body)) {
    log.error(fmt::format("Could not download QueueStats file: {}", *error),
              Json{{"file", file.string()}, {"error", *error}});
    return false;
  }
  return true;
}

}  // namespace vantrel::smartq
