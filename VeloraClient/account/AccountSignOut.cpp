/*
 * Runs a sign-out's three steps in sequence and holds back a failed removal until the clearing is
 * done, handing it over as a value.
 */
#include "VeloraClient/account/AccountSignOut.h"

namespace velora::AccountSignOut {

Task<std::exception_ptr> execute(std::function<Task<void>()> stop, std::function<Task<void>()> remove,
                                 std::function<void()> clear) {
    co_await stop();
    std::exception_ptr failure;
    try {
        co_await remove();
    } catch (...) {
        failure = std::current_exception();
    }
    clear();
    co_return failure;
}

}  // namespace velora::AccountSignOut
