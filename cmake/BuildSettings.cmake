# Settings fixed at build time and compiled into the programs, kept out of the source code.
#
# The diagnostic log's key is derived from a password and a salt that every build must share,
# or logs written by one build (and uploaded to the service) could not be read with the other.
# The installation-identity store derives its own key from the same salt.

set(VELORA_DIAGNOSTIC_LOG_PASSWORD "qR4vZ!" CACHE STRING
    "Password from which the diagnostic log key is derived")
set(VELORA_KEY_DERIVATION_SALT "net.quorvel.eventtrail-xy.r7k" CACHE STRING
    "Salt shared by the key derivations of the diagnostic log and the installation identity")
mark_as_advanced(VELORA_DIAGNOSTIC_LOG_PASSWORD VELORA_KEY_DERIVATION_SALT)

foreach(setting VELORA_DIAGNOSTIC_LOG_PASSWORD VELORA_KEY_DERIVATION_SALT)
  if(NOT "${${setting}}" MATCHES "^[!-~]+$" OR "${${setting}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting} must be printable ASCII without blanks, quotation marks or backslashes")
  endif()
endforeach()

set(VELORA_BUILD_SETTINGS_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${VELORA_BUILD_SETTINGS_DIR}/build/BuildSettings.h @ONLY)

# Code reads the settings with #include "build/BuildSettings.h" and links velora_build_settings.
add_library(velora_build_settings INTERFACE)
target_include_directories(velora_build_settings INTERFACE ${VELORA_BUILD_SETTINGS_DIR})
