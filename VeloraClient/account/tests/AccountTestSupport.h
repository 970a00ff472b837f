#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "runtime/ManualExecutor.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora::testing {

// Events as the diagnostic log keeps them: private fields dropped, in the order recorded.
class RecordedEvents {
public:
    struct Event {
        std::string name;
        DiagnosticLog::Fields fields;
    };

    auto recorder() {
        return [this](std::string_view event, DiagnosticLog::Fields fields) {
            std::erase_if(fields, [](const auto& field) { return DiagnosticLog::isPrivateField(field.first); });
            {
                std::lock_guard lock(mutex_);
                events_.push_back({std::string(event), std::move(fields)});
            }
            if (onEvent) onEvent(event);
        };
    }

    // Called with each event's name once it is recorded, on the recording thread: a test acts at
    // an exact step of the code under test.
    std::function<void(std::string_view)> onEvent;

    std::vector<Event> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& event : all()) names.push_back(event.name);
        return names;
    }
    std::vector<Event> named(std::string_view name) const {
        std::vector<Event> found;
        for (const auto& event : all()) {
            if (event.name == name) found.push_back(event);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Runs a task on the executor until it ends; its value or its error.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

template <class T>
TaskHandle start(ManualExecutor& executor, Task<T> task, Outcome<T>& outcome) {
    return spawn(executor, [&outcome, task = std::make_shared<Task<T>>(std::move(task))]() mutable -> Task<void> {
        try {
            outcome.value.emplace(co_await std::move(*task));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        outcome.finished = true;
    });
}

template <class T>
Outcome<T> run(ManualExecutor& executor, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Outcome<T> outcome;
    start(executor, std::move(task), outcome);
    EXPECT_TRUE(executor.runUntil([&] { return outcome.finished; }, limit)) << "the task did not end";
    return outcome;
}

// The error a finished task threw, as type E; fails the test for anything else.
template <class E, class T>
std::optional<E> errorOf(const Outcome<T>& outcome) {
    if (!outcome.error) {
        ADD_FAILURE() << "the task succeeded";
        return std::nullopt;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    } catch (...) {
        ADD_FAILURE() << "an unknown error";
    }
    return std::nullopt;
}

}  // namespace velora::testing
