// The end of work that no control queue reaches: what the program does for a
// run before its agent starts and after it has ended (reading and walking the
// workspace and the pool, cloning, fetching, copying history, removing). Once
// cut, every command registered is ended at once and none starts after; walks
// ask `is_cut` as they go. Thread-safe: it may be cut from any thread, and what it ends is told
// on the thread that cuts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace retort {

class CutOff {
 public:
  // Calls every `end` registered, once each; later calls do nothing.
  void cut();
  // Cheap enough to ask for every entry of a walk.
  bool is_cut() const { return cut_.load(std::memory_order_acquire); }

  // Removes its `end` from the cut-off when it goes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CutOff;
    Registration(std::shared_ptr<CutOff> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<CutOff> owner_;
    std::uint64_t id_ = 0;
  };

  // Calls `end` when the cut comes, or here at once when it has come; `end`
  // is never called once the registration has gone.
  static Registration on_cut(const std::shared_ptr<CutOff>& cut_off, std::function<void()> end);

 private:
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::atomic<bool> cut_ = false;  // set under the lock
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> ends_;
};

}  // namespace retort
