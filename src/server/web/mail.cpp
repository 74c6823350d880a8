/*
 * Delivers plain-text mail either to the process log or as an HTTP POST made with libcurl, as the
 * environment selects. In the HTTP case Send builds a JSON payload and runs one blocking transfer,
 * whose callbacks collect the status line and the start of the answer. It throws unless the
 * exchange completes with a code below 300. Each Send has its own curl handle and buffers, so
 * concurrent calls share just the members set at construction.
 */
#include "server/web/mail.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace kiv::web {

namespace {

// How much of a refusal's body the error keeps.
constexpr size_t kErrorBodyBytes = 300;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Keeps the first kErrorBodyBytes of the answer and drops the rest unread into memory.
size_t keepPrefix(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  // Appends no more than the room left: with 280 bytes held, a chunk of 50 adds 20.
  if (out->size() < kErrorBodyBytes) out->append(data, std::min(len, kErrorBodyBytes - out->size()));
  // curl takes any count other than the one it passed as a failed write and aborts the transfer,
  // so dropped bytes are reported as consumed.
  return len;
}

// The status line's text without its protocol: "422 Unprocessable Entity".
size_t keepStatus(char* data, size_t size, size_t n, void* user) {
  auto* status = static_cast<std::string*>(user);
  std::string line(data, size * n);
  // curl passes one header line per call; a later status line, as after an interim 1xx answer,
  // replaces the earlier one.
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    line = space == std::string::npos ? "" : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    *status = line;
  }
  return size * n;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void LogMailer::Send(const std::string& to, const std::string& subject, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back(body);
  }
  Log("mail (not sent, KIV_MAIL=log) to {}: {}\n{}", to, subject, body);
}

std::string LogMailer::Last() const {
  std::lock_guard lock(mu_);
  return sent_.empty() ? "" : sent_.back();
}

ResendMailer::ResendMailer(std::string api_key, std::string from, std::string endpoint,
                           std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)), from_(std::move(from)), endpoint_(std::move(endpoint)), timeout_(timeout) {
  // curl's global set-up has to come before the first handle; the function-local static runs it
  // once, even when threads construct mailers together.
  static CurlGlobal global;
}

void ResendMailer::Send(const std::string& to, const std::string& subject, const std::string& body) {
  nlohmann::json message = {{"from", from_}, {"to", {to}}, {"subject", subject}, {"text", body}};
  // Invalid UTF-8 is replaced instead of making dump throw, so a badly encoded body does not stop
  // the message.
  std::string payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("resend: could not start the HTTP client");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + api_key_).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // No "100 Continue" round trip: the body is small and the time-out is the whole exchange's.
  headers = curl_slist_append(headers, "Expect:");
  // curl uses the header list and the payload without copying them, so both must live until
  // curl_easy_perform returns. The owner also frees the list when a throw leaves the function.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);

  std::string answer, status;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so a 3xx answer reaches the code < 300 test and fails.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepPrefix);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw std::runtime_error(fmt::format("resend: {}", curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 300) return;
  if (status.empty()) status = std::to_string(code);
  throw std::runtime_error(fmt::format("resend: {}: {}", status, answer));
}

std::string defaultSender(const std::string& base_url) {
  std::string_view host = base_url;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The path is cut off first, so that an "@" inside it is not taken for the end of the user part.
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 host has colons of its own, so it ends at the bracket: "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the empty host becomes "localhost".
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) host = "localhost";
  return fmt::format("vorla <no-reply@{}>", host);
}

std::shared_ptr<Mailer> MailerFromEnv(const std::string& base_url) {
  if (env("KIV_MAIL") == "resend") {
    std::string from = env("KIV_MAIL_FROM");
    return std::make_shared<ResendMailer>(env("RESEND_API_KEY"), from.empty() ? defaultSender(base_url) : from);
  }
  return std::make_shared<LogMailer>();
}

}  // namespace kiv::web
