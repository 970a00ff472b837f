#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/Task.h"

// Brackets a network operation with a stop of the running session before it and a resume after
// it, whatever the operation's outcome. It knows nothing of sessions: the caller passes the snapshot
// and the steps. Runs on the main executor like every task.
namespace velora::VPNPauseTransaction {

namespace detail {
template <class>
struct TaskResult;
template <class R>
struct TaskResult<Task<R>> {
    using type = R;
};
}  // namespace detail

// With no snapshot only `operation` runs. Otherwise `stop` runs first (its error ends the call and
// nothing else runs), then `operation`, then always `resume` with a copy of the snapshot, and only
// then the operation's value or error reaches the caller. Each step runs at most once. The steps
// are any callables returning tasks: `stop()` and `resume(snapshot)` Task<void>, `operation()` the
// task whose value the transaction gives back.
template <class Snapshot, class Stop, class Operation, class Resume>
auto run(std::optional<Snapshot> snapshot, Stop stop, Operation operation, Resume resume)
    -> Task<typename detail::TaskResult<std::invoke_result_t<Operation&>>::type> {
    using Result = typename detail::TaskResult<std::invoke_result_t<Operation&>>::type;
    if (!snapshot) co_return co_await operation();
    co_await stop();
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await operation();
            value.emplace(true);
        } else {
            value.emplace(co_await operation());
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await resume(*snapshot);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace velora::VPNPauseTransaction
