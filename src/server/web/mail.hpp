#pragma once
// Outgoing mail: plain-text messages to one address through a pluggable mailer. The codes and
// links that mail carries are secrets: nothing here writes them anywhere except the log
// mailer's one documented line, which is how a server without mail configuration hands them out.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::web {

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Sends one message; throws std::runtime_error (whose text names no secret) when it was not
  // accepted. Safe from any thread; may block up to the mailer's time-out.
  virtual void Send(const std::string& to, const std::string& subject, const std::string& body) = 0;
};

// Sends nothing: each message is kept and written to the process log in one line that begins
// "mail (not sent, KIV_MAIL=log) to". Never fails.
class LogMailer : public Mailer {
 public:
  void Send(const std::string& to, const std::string& subject, const std::string& body) override;
  // The body of the most recent message; "" when none was sent.
  std::string Last() const;

 private:
  mutable std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

// Sends through the Resend e-mail API: a JSON POST to its "/emails" endpoint with the API key
// as a bearer token. The whole exchange is bounded by `timeout`; an answer of 300 or above
// fails with its status and at most 300 bytes of its body. The key is never logged or put in
// an error.
class ResendMailer : public Mailer {
 public:
  static constexpr const char* kEndpoint = "https://api.resend.com/emails";

  ResendMailer(std::string api_key, std::string from, std::string endpoint = kEndpoint,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void Send(const std::string& to, const std::string& subject, const std::string& body) override;

 private:
  std::string api_key_;
  std::string from_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
};

// The sender when KIV_MAIL_FROM is empty: "vorla <no-reply@HOST>" with the host of the base URL.
std::string defaultSender(const std::string& base_url);

// The mailer the environment asks for: KIV_MAIL=resend gives a ResendMailer with
// RESEND_API_KEY and KIV_MAIL_FROM (defaultSender when empty); anything else a LogMailer.
std::shared_ptr<Mailer> MailerFromEnv(const std::string& base_url);

}  // namespace kiv::web
