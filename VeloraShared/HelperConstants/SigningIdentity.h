#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace velora::SigningIdentity {

// The one failure of `requirement`: the file is missing, unreadable, unsigned or (when validated)
// no longer matches its signature. It carries nothing; callers word it themselves.
class SigningError : public std::exception {
public:
    enum Case { invalid };

    SigningError() = default;
    Case value() const { return invalid; }
    const char* what() const noexcept override { return "SigningIdentity.SigningError.invalid"; }
    bool operator==(const SigningError&) const { return true; }
};

// The requirement text `cdhash H"<hex>"` naming exactly the build of the executable at `path`.
// With `validate`, the file's bytes must still match its signature. Throws SigningError.
std::string requirement(const std::filesystem::path& path, bool validate = true);

}  // namespace velora::SigningIdentity
