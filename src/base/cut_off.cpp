#include "base/cut_off.hpp"

#include <utility>

namespace retort {

void CutOff::cut() {
  // Called under the lock: a registration that goes meanwhile waits for its
  // end to have run, and so never outlives what the end reaches.
  std::lock_guard lock(mutex_);
  if (cut_.load(std::memory_order_relaxed)) return;
  cut_.store(true, std::memory_order_release);
  for (auto& [id, end] : ends_) end();
  ends_.clear();
}

CutOff::Registration CutOff::on_cut(const std::shared_ptr<CutOff>& cut_off, std::function<void()> end) {
  if (!cut_off) return {};
  std::unique_lock lock(cut_off->mutex_);
  if (cut_off->cut_) {
    lock.unlock();
    end();
    return {};
  }
  std::uint64_t id = cut_off->next_id_++;
  cut_off->ends_.emplace(id, std::move(end));
  return Registration(cut_off, id);
}

void CutOff::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  ends_.erase(id);
}

CutOff::Registration::~Registration() {
  if (owner_) owner_->remove(id_);
}

}  // namespace retort
