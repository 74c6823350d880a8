#pragma once
// The refusal of a rule: an HTTP status, a short code, a sentence for people and optional
// further JSON members. Thrown to end the current operation; a write in progress rolls back.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace kiv {

class Error : public std::exception {
 public:
  Error(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)), text_(code_ + ": " + message_) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // Further members of the error body; an object (possibly empty).
  const nlohmann::json& extra() const { return extra_; }

  // Adds one member to the error body and gives the same error back, so calls chain.
  Error& With(const std::string& key, nlohmann::json value) {
    extra_[key] = std::move(value);
    return *this;
  }

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string code_;
  std::string message_;
  std::string text_;
  nlohmann::json extra_ = nlohmann::json::object();
};

template <class... Args>
Error Fail(int status, std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(status, std::move(code), fmt::format(format, std::forward<Args>(args)...));
}

// Throws the error unless the condition holds.
template <class... Args>
void require(bool condition, int status, std::string_view code, fmt::format_string<Args...> format,
             Args&&... args) {
  if (!condition) throw Error(status, std::string(code), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv
