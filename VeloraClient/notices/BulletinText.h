#pragma once

#include <string>

namespace velora {

// One release note in the application's two languages.
struct BulletinText {
    std::string zh;
    std::string en;

    // The note for this run's language; never the other one, even when empty.
    const std::string& value(bool chinese) const { return chinese ? zh : en; }

    friend bool operator==(const BulletinText&, const BulletinText&) = default;
};

}  // namespace velora
