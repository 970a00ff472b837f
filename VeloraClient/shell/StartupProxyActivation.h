#pragma once

namespace velora {

// One-shot permission for the automatic connection after a sign-in.
struct StartupProxyActivation {
    bool pending = true;
    void cancel() { pending = false; }
};

}  // namespace velora
