#include "pdftext/limits.h"

#include <fmt/format.h>

#include <ctime>

namespace pdftext {
namespace {

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Budget::Budget(const Limits& limits) : limits_(limits), start_(ThreadCpuTime()) {}

errors::Status Budget::status() const {
  if (failure_) return errors::Fail(*failure_);
  return {};
}

bool Budget::Fail(std::string what) {
  if (!failure_) failure_ = "pdf too large: " + what;
  return false;
}

bool Budget::AddDecoded(std::uint64_t bytes) {
  decoded_ += bytes;
  if (decoded_ > limits_.documentBytes) {
    return Fail(fmt::format("its streams decode to more than {} MiB", limits_.documentBytes >> 20));
  }
  return ok();
}

bool Budget::TextRoom(std::uint64_t text_size) {
  if (text_size > limits_.textBytes) {
    return Fail(fmt::format("more than {} MiB of text", limits_.textBytes >> 20));
  }
  return ok();
}

bool Budget::Tick() {
  if (ticks_++ % 1024 != 0) return ok();
  return CheckTime();
}

bool Budget::CheckTime() {
  if (!ok()) return false;
  if (ThreadCpuTime() - start_ > limits_.cpu) {
    return Fail(fmt::format("reading takes more than {} s of CPU time",
                            std::chrono::duration<double>(limits_.cpu).count()));
  }
  return true;
}

}  // namespace pdftext
