#include "base/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/std_streams.hpp"

namespace retort {

struct TaskHandle::State {
  explicit State(const Executor& ex) : strand(asio::make_strand(ex)), done(ex, 1) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal stop;
  bool stopping = false;  // set on the strand before the stop is emitted
  Channel<bool> done;     // holds one value once the task has ended
};

namespace {

// Whether `e` is what a stopped task throws: the aborted operation, alone or
// as every exception of a group of operations awaited together.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& all) {
    return is_cancellation(all.first_exception());
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskHandle TaskHandle::spawn(const Executor& ex, awaitable<void> task, std::string_view name) {
  auto state = std::make_shared<State>(ex);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->stop.slot(), [state, name = std::string(name)](std::exception_ptr e) {
                   // The stop at the end of a run is no failure; anything else is.
                   if (e && !(state->stopping && is_cancellation(e)))
                     print_stderr_line(fmt::format("[retort-core] {} failed", name));
                   state->done.try_send(asio::error_code{}, true);
                 }));
  return TaskHandle(std::move(state));
}

awaitable<void> TaskHandle::abort(std::chrono::steady_clock::duration limit) {
  auto state = state_;
  asio::post(state->strand, [state] {
    state->stopping = true;
    state->stop.emit(asio::cancellation_type::terminal);
  });
  auto ended = state->done.async_receive(use_tuple);
  (void)co_await within(limit, std::move(ended));
}

}  // namespace retort
