#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/ManualExecutor.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora::testing {

// Runs `task` as a spawned task on `executor` until it ends, waiting up to `timeout` of real time
// for work on other threads, and gives its value or rethrows its error. Virtual time does not move.
template <class T>
T awaitTask(ManualExecutor& executor, Task<T> task,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000)) {
    struct Outcome {
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    spawn(executor, [outcome, task = std::move(task)]() mutable -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    });
    if (!executor.runUntil([&] { return outcome->done; }, timeout))
        throw std::runtime_error("the task did not finish in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace velora::testing
