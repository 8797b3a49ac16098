// The ledger of the run's PDFs that may be on disk, mirrored where the next run finds it (the
// lock file) so that a kill at any moment leaves no file that run does not delete.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tallybridge/seams.h"

namespace tallybridge {

class DiskLedger final : public FileLedger {
 public:
  // Replaces the mirrored list. A list that only grows can be written in place; any other
  // change starts from an empty copy, which a kill could catch half done.
  using Mirror = std::function<void(const std::vector<std::string>&)>;
  using Remove = std::function<void(const std::string&)>;

  // While any file is on disk the mirrored list only grows; it is emptied whenever none is.
  // Past this many names, Add waits until the files on disk are done, so that it can be.
  static constexpr std::size_t kMostNoted = 256;

  DiskLedger(Mirror mirror, Remove remove)
      : mirror_(std::move(mirror)), remove_(std::move(remove)) {}

  void Add(const std::string& name) override;
  void Done(const std::string& name, bool written) override;

 private:
  // Under mutex_.
  void emptyMirror();

  Mirror mirror_;
  Remove remove_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Names added and not done yet, with how many times.
  std::map<std::string, int> onDisk_;
  // The mirrored list.
  std::vector<std::string> noted_;
};

}  // namespace tallybridge
