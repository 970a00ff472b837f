#pragma once

#include <cerrno>
#include <exception>
#include <system_error>

namespace velora::desktopproxy {

// A call that could not be made because the process, or the system, had no file descriptor to
// spare. Thrown only where the failing call itself said so (EMFILE or ENFILE, which no call but one
// that makes a descriptor gives), never guessed afterwards: a descriptor seen free or taken later
// says nothing of that moment, as other threads open and close their own meanwhile.
class DescriptorShortage : public std::exception {
public:
    const char* what() const noexcept override { return "no file descriptor available"; }

    // Whether `error` is the error number of a call that could not make a descriptor.
    static bool is(int error) { return error == EMFILE || error == ENFILE; }
    // Whether `error` is a DescriptorShortage, or a std::system_error of such a call.
    static bool caused(const std::exception& error) {
        if (dynamic_cast<const DescriptorShortage*>(&error) != nullptr) return true;
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        return system != nullptr && (system->code() == std::errc::too_many_files_open ||
                                     system->code() == std::errc::too_many_files_open_in_system);
    }
};

}  // namespace velora::desktopproxy
