// The retry setting for one test: 0 for a single attempt per call, or a number of retries.
// Test binaries wait for nothing between attempts (no_sleep.cpp).
#pragma once

#include "http/http.h"

namespace testsupport {

class ScopedRetries {
 public:
  explicit ScopedRetries(int retries) : saved_(http::Retries()) { http::SetRetries(retries); }
  ~ScopedRetries() { http::SetRetries(saved_); }
  ScopedRetries(const ScopedRetries&) = delete;
  ScopedRetries& operator=(const ScopedRetries&) = delete;

 private:
  int saved_;
};

}  // namespace testsupport
