#include "base/user_ids.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <mutex>

#include "base/channels.hpp"

namespace retort {

int take_user_ids(const UserIds& ids) noexcept {
  // Groups first, while the thread may still change them; user ids last, since
  // they end the right to change anything.
  if (::syscall(SYS_setgroups, ids.groups.size(), ids.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, ids.gid, ids.gid, ids.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, ids.uid, ids.uid, ids.uid) != 0) return errno;
  return 0;
}

int take_file_ids(const UserIds& ids) noexcept {
  if (::syscall(SYS_setgroups, ids.groups.size(), ids.groups.data()) != 0) return errno;
  // setfsuid and setfsgid report no failure, only the id held before: asking
  // for an id that cannot be had (-1) answers with the one now held.
  ::syscall(SYS_setfsgid, ids.gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != ids.gid) return EPERM;
  ::syscall(SYS_setfsuid, ids.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != ids.uid) return EPERM;
  return 0;
}

namespace {

struct FileJob {
  const std::function<void()>* work;
  std::promise<int> done;  // 0 once `work` ran, else why it could not
};

// Which `FileIdsThread` the calling thread serves (0: none), so that a job
// asking for more work on its own thread runs it at once instead of waiting
// for itself.
thread_local std::uint64_t t_serving = 0;
std::atomic<std::uint64_t> g_last_serial{0};

}  // namespace

struct FileIdsThread::State {
  explicit State(UserIds user) : ids(std::move(user)), serial(++g_last_serial) {
    auto [tx, rx] = make_thread_queue<FileJob>(kMaxWaiting);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // Callers wait for their job, so no more are queued than threads call at once.
  static constexpr std::size_t kMaxWaiting = 1024;

  const UserIds ids;
  const std::uint64_t serial;
  std::once_flag start;
  int start_error = 0;
  std::optional<ThreadQueueSender<FileJob>> sender;
  std::optional<ThreadQueueReceiver<FileJob>> receiver;  // until the thread takes it
};

FileIdsThread::FileIdsThread(UserIds ids) : state_(std::make_shared<State>(std::move(ids))) {}

// Releasing the sender ends the thread once it has served what is queued.
FileIdsThread::~FileIdsThread() = default;

const UserIds& FileIdsThread::ids() const { return state_->ids; }

Result<void> FileIdsThread::run(const std::function<void()>& job) {
  State& state = *state_;
  if (t_serving == state.serial) {
    job();
    return {};
  }
  std::call_once(state.start, [&state] {
    try {
      // The thread keeps nothing of `state`, which goes with the object.
      std::thread([ids = state.ids, serial = state.serial, queue = std::move(*state.receiver)]() mutable {
        t_serving = serial;
        const int refused = take_file_ids(ids);
        while (auto next = queue.receive()) {
          if (refused == 0) (*next->work)();
          next->done.set_value(refused);
        }
      }).detach();
    } catch (const std::system_error& e) {
      state.start_error = e.code().value();
    }
    state.receiver.reset();
  });
  if (state.start_error != 0) return fail(os_error(state.start_error, "start the thread with the user's file ids"));
  FileJob queued{&job, {}};
  auto done = queued.done.get_future();
  if (state.sender->offer(std::move(queued))) return fail(os_error(EAGAIN, "queue work for the user's file ids"));
  if (int refused = done.get(); refused != 0) return fail(os_error(refused, "take on the user's file ids"));
  return {};
}

Result<void> detail::run_on_own_thread(const UserIds& ids, const std::function<void()>& job) {
  int refused = 0;
  try {
    std::thread worker([&] {
      refused = take_user_ids(ids);
      if (refused == 0) job();
    });
    worker.join();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("start a thread with the user's ids"));
  }
  if (refused != 0) return fail(os_error(refused, "take on the user's ids"));
  return {};
}

}  // namespace retort
