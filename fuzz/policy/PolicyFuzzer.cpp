// Feeds arbitrary bytes to the configuration policy: every input must end in output, the
// policy's refusal or the JSON reader's error, and accepted output must be accepted again
// unchanged (the rewrite is idempotent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velora;
    try {
        const Bytes output = ConfigurationPolicy::validate(ByteView(data, size));
        if (ConfigurationPolicy::validate(output) != output) std::abort();
    } catch (const ConfigurationPolicy::Invalid&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
