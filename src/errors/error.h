// The one error value of the program: a message (the text users and logs see), an optional
// typed payload that callers can recover, and an identity for sentinels compared by identity.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace errors {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose caller can recover `payload` through Payload<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::move(payload);
    return e;
  }

  // A sentinel: copies of it compare equal through Is(); nothing else does, even with the
  // same text.
  static Error Sentinel(std::string message) {
    Error e(std::move(message));
    e.identity_ = std::make_shared<const char>(0);
    return e;
  }

  const std::string& message() const { return message_; }

  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&payload_);
  }

  bool Is(const Error& sentinel) const {
    return identity_ != nullptr && identity_ == sentinel.identity_;
  }

 private:
  std::string message_;
  std::any payload_;
  std::shared_ptr<const char> identity_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace errors
