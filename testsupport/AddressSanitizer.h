#pragma once

// Defines VELORA_ADDRESS_SANITIZER in a build with AddressSanitizer, where figures of resident
// memory are the sanitizer's. gcc tells such a build by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define VELORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORA_ADDRESS_SANITIZER 1
#endif
#endif
