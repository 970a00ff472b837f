#include "VeloraClient/account/AccountSignOut.h"

namespace velora::AccountSignOut {

Task<std::exception_ptr> execute(std::function<Task<void>()> stop, std::function<void()> remove,
                                 std::function<void()> clear) {
    co_await stop();
    std::exception_ptr failure;
    try {
        remove();
    } catch (...) {
        failure = std::current_exception();
    }
    clear();
    co_return failure;
}

}  // namespace velora::AccountSignOut
