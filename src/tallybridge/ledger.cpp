#include "tallybridge/ledger.h"

#include <algorithm>

namespace tallybridge {

void DiskLedger::emptyMirror() {
  noted_.clear();
  mirror_(noted_);
}

void DiskLedger::Add(const std::string& name) {
  std::unique_lock lock(mutex_);
  // Every caller adds before it writes and is done before it adds again, so the files on disk
  // are always done in the end, and the list emptied with the last of them.
  changed_.wait(lock, [&] { return noted_.size() < kMostNoted; });
  ++onDisk_[name];
  if (std::ranges::find(noted_, name) != noted_.end()) return;
  noted_.push_back(name);
  mirror_(noted_);
}

void DiskLedger::Done(const std::string& name, bool written) {
  std::lock_guard lock(mutex_);
  // Deleted before it is forgotten: a kill in between leaves a name without its file.
  if (written) remove_(name);
  if (auto it = onDisk_.find(name); it != onDisk_.end() && --it->second == 0) onDisk_.erase(it);
  if (onDisk_.empty() && !noted_.empty()) emptyMirror();
  changed_.notify_all();
}

}  // namespace tallybridge
