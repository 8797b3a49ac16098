#include "vadudo/vadudo.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vadudo/internal.h"

namespace vadudo {

void cleanFiles(const std::vector<std::string>& paths,
                const std::function<void(const std::string&)>& remove) {
  if (paths.empty()) return;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      remove(paths[i]);
    }
  };
  {
    // Declared after `next` and `work`, so every helper is joined before they go away.
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(paths.size(), kCleanWorkers) - 1;
    try {
      helpers.reserve(wanted);
      for (std::size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
    } catch (const std::exception&) {
      // Fewer helpers than wanted: the ones started and this thread still cover every path.
    }
    work();
  }
}

void CleanFile(const std::vector<std::string>& paths) {
  cleanFiles(paths, [](const std::string& path) {
    // A NUL would cut the name short and delete another file than the one listed.
    if (path.find('\0') != std::string::npos) return;
    try {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    } catch (const std::exception&) {
      // Failures are ignored, the path's own conversion included.
    }
  });
}

}  // namespace vadudo
