# Settings fixed at build time and compiled into the programs, kept out of the source code.
#
# The diagnostic log's key is derived from a password and a salt that every build must share,
# or logs written by one build (and uploaded to the service) could not be read with the other.
# The installation-identity store derives its own key from the same salt.

set(VELORA_DIAGNOSTIC_LOG_PASSWORD "qR4vZ!" CACHE STRING
    "Password from which the diagnostic log key is derived")
set(VELORA_KEY_DERIVATION_SALT "net.quorvel.eventtrail-xy.r7k" CACHE STRING
    "Salt shared by the key derivations of the diagnostic log and the installation identity")

# The key that opens the subscription links the account service seals, and the password of the
# installation identity's key. The defaults are throw-away values that no server accepts; a
# release build is given the values agreed with the service.
set(VELORA_ENLINK_KEY "6uwaUq4eYEwhsPuGJqb5kR5F6tBgnYYqewtofjFEWG4=" CACHE STRING
    "AES-256 key of the sealed subscription links, 44 characters of standard Base64")
set(VELORA_INSTALLATION_IDENTITY_PASSWORD "fRUNW#" CACHE STRING
    "Password from which the installation identity key is derived, 6 printable characters")
mark_as_advanced(VELORA_DIAGNOSTIC_LOG_PASSWORD VELORA_KEY_DERIVATION_SALT VELORA_ENLINK_KEY
                 VELORA_INSTALLATION_IDENTITY_PASSWORD)
string(LENGTH "${VELORA_ENLINK_KEY}" enlink_key_length)
# 43 characters carry 258 bits: the last one before "=" leaves its two low bits zero.
if(NOT enlink_key_length EQUAL 44 OR NOT VELORA_ENLINK_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
  message(FATAL_ERROR "VELORA_ENLINK_KEY must be 32 bytes in standard Base64 (44 characters ending in one =)")
endif()
string(LENGTH "${VELORA_INSTALLATION_IDENTITY_PASSWORD}" identity_password_length)
if(NOT identity_password_length EQUAL 6)
  message(FATAL_ERROR "VELORA_INSTALLATION_IDENTITY_PASSWORD must be 6 characters")
endif()

foreach(setting VELORA_DIAGNOSTIC_LOG_PASSWORD VELORA_KEY_DERIVATION_SALT VELORA_INSTALLATION_IDENTITY_PASSWORD)
  if(NOT "${${setting}}" MATCHES "^[!-~]+$" OR "${${setting}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting} must be printable ASCII without blanks, quotation marks or backslashes")
  endif()
endforeach()

# Addresses of the service: the object storage that serves the domain configuration ("/s.json")
# and the routing rules ("/routing-rules.json"), and the hosts of the built-in domain configuration.
set(VELORA_DOMAIN_CONFIGURATION_HOST "config.tesmora.example" CACHE STRING "Host serving the domain configuration")
set(VELORA_ROUTING_RULES_HOST "config.tesmora.example" CACHE STRING "Host serving the routing rules")
set(VELORA_WEBSITE_HOST_1 "www1.tesmora.example" CACHE STRING "Login origin s1 of the built-in domain configuration")
set(VELORA_WEBSITE_HOST_3 "www3.tesmora.example" CACHE STRING "Login origin s3 of the built-in domain configuration")
set(VELORA_WEBSITE_HOST_4 "www4.tesmora.example" CACHE STRING "Login origin s4 of the built-in domain configuration")
set(VELORA_SERVER_ADDRESS "192.0.2.10" CACHE STRING "Server IPv4 address, login origin s2 of the built-in domain configuration")
set(VELORA_SHOP_HOST "shop.tesmora.example" CACHE STRING "Shop host of the built-in domain configuration")
set(VELORA_WEBSITE_HOST "www.tesmora.example" CACHE STRING "Website host of the built-in domain configuration")
foreach(setting VELORA_DOMAIN_CONFIGURATION_HOST VELORA_ROUTING_RULES_HOST VELORA_WEBSITE_HOST_1 VELORA_WEBSITE_HOST_3
        VELORA_WEBSITE_HOST_4 VELORA_SERVER_ADDRESS VELORA_SHOP_HOST VELORA_WEBSITE_HOST)
  if(NOT "${${setting}}" MATCHES "^[A-Za-z0-9.:-]+$")
    message(FATAL_ERROR "${setting} must be a host name or address")
  endif()
endforeach()

# The object storage that serves the client information when the configured address fails
# ("/macos-client-info.json").
set(VELORA_CLIENT_INFORMATION_HOST "objects.tesmora.example" CACHE STRING "Host serving the fallback client information")
if(NOT "${VELORA_CLIENT_INFORMATION_HOST}" MATCHES "^[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "VELORA_CLIENT_INFORMATION_HOST must be a host name or address")
endif()

set(VELORA_BUILD_SETTINGS_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${VELORA_BUILD_SETTINGS_DIR}/build/BuildSettings.h @ONLY)

# Code reads the settings with #include "build/BuildSettings.h" and links velora_build_settings.
add_library(velora_build_settings INTERFACE)
target_include_directories(velora_build_settings INTERFACE ${VELORA_BUILD_SETTINGS_DIR})
