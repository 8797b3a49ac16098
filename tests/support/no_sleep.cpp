// Linked into every test binary: the retry policy's waits pass at once, so a test that meets a
// transient fault never sleeps for real. Tests of the waits install their own sleeper.
#include <chrono>

#include "http/http.h"

namespace {

const bool kInstalled = [] {
  http::SetSleeper([](std::chrono::milliseconds) {});
  return true;
}();

}  // namespace
