# Compiled-in settings of a build profile. Every value is a cache variable so
# a release build can name its own services on the command line, e.g.
#   cmake -DNORVELTA_PROFILE=release -DNORVELTA_API_ORIGIN=https://api.example ...
# The default profile `local` points every origin at the development
# stand-ins on loopback (tools/), and leaves updates unconfigured. Nothing
# here is a secret: the sign-in key is the provider's publishable key and the
# update key is a public key.

set(NORVELTA_PROFILE "local" CACHE STRING "Name of the build profile")

# The local profile's hosts, ports and key come from the stand-ins' one file
# of them (the `run` set, which make run starts).
include(${CMAKE_CURRENT_LIST_DIR}/DevstackProfile.cmake)
norvelta_devstack_profile(${CMAKE_SOURCE_DIR})

# Cloud service and product web site.
set(NORVELTA_API_ORIGIN "${NORVELTA_DEVSTACK_API_ORIGIN}" CACHE STRING "Origin of the cloud API")
set(NORVELTA_WEB_SITE_ORIGIN "${NORVELTA_DEVSTACK_WEB_SITE_ORIGIN}" CACHE STRING "Origin of the product web site")

# Sign-in provider: the product's frontend API host, the provider's
# development domain and the publishable key (empty: sign-in not configured).
set(NORVELTA_SIGN_IN_HOST "${NORVELTA_DEVSTACK_SIGN_IN_HOST}" CACHE STRING "Host of the sign-in provider's frontend API for the product")
set(NORVELTA_SIGN_IN_DEV_DOMAIN "clerk.accounts.dev" CACHE STRING "Domain of the sign-in provider's development hosts")
set(NORVELTA_SIGN_IN_PUBLISHABLE_KEY "${NORVELTA_DEVSTACK_SIGN_IN_PUBLISHABLE_KEY}" CACHE STRING "Publishable key of the sign-in provider")

# A certificate authority the sign-in relay trusts besides the system's, as
# a PEM file read when the build is configured. Only the `local` profile
# names one by default: the development CA that tools/devstack/make-certs
# made on this machine for the provider stand-in. Any other profile trusts
# the system's authorities alone unless it names a file itself.
if(NORVELTA_PROFILE STREQUAL "local")
  set(_sign_in_ca "${NORVELTA_DEVSTACK_SIGN_IN_CA_FILE}")
else()
  set(_sign_in_ca "")
endif()
set(NORVELTA_SIGN_IN_CA_FILE "${_sign_in_ca}" CACHE FILEPATH "PEM file of an extra CA the sign-in relay trusts (empty: none)")

# Updates: empty origin means updates are not configured. Only the `test`
# profile names the update stand-in by default, with the test policy key and
# the development CA (cmake/UpdateProfile.cmake); every other profile starts
# without updates, and none but `test` may carry the test key.
set(_update_origin "")
set(_update_key_id "")
set(_update_public_key "")
set(_update_ca "")
include(${CMAKE_CURRENT_LIST_DIR}/UpdateProfile.cmake)
norvelta_read_ca("${NORVELTA_SIGN_IN_CA_FILE}" NORVELTA_SIGN_IN_CA_FILE
  "the sign-in relay will not trust the provider stand-in" NORVELTA_SIGN_IN_CA_PEM)
if(NORVELTA_PROFILE STREQUAL "test")
  norvelta_test_policy_key(${CMAKE_SOURCE_DIR})
  set(_update_origin "${NORVELTA_DEVSTACK_UPDATE_ORIGIN}")
  set(_update_key_id "${NORVELTA_TEST_POLICY_KEY_ID}")
  set(_update_public_key "${NORVELTA_TEST_POLICY_PUBLIC_KEY}")
  set(_update_ca "${NORVELTA_DEVSTACK_CA_FILE}")
endif()
set(NORVELTA_UPDATE_ORIGIN "${_update_origin}" CACHE STRING "Origin of the update service (empty: updates off)")
set(NORVELTA_UPDATE_KEY_ID "${_update_key_id}" CACHE STRING "Key id of the update policy signing key")
set(NORVELTA_UPDATE_PUBLIC_KEY "${_update_public_key}" CACHE STRING "Update policy public key (Base64 DER SubjectPublicKeyInfo, Ed25519)")
set(NORVELTA_UPDATE_CA_FILE "${_update_ca}" CACHE FILEPATH "PEM file of the CA the update client trusts instead of the system's (empty: the system's)")

# Outside sources named by the interface's content security policy.
set(NORVELTA_CSP_BOT_CHALLENGE "https://challenges.cloudflare.com" CACHE STRING "Bot-challenge host used by the sign-in widgets")
set(NORVELTA_CSP_PROTECTION_HOSTS "https://*.${NORVELTA_SIGN_IN_HOST}" CACHE STRING "Sign-in provider protection hosts (wildcard)")
set(NORVELTA_CSP_IMAGE_HOST "https://img.clerk.com" CACHE STRING "Sign-in provider image host")
set(NORVELTA_CSP_DEV_HOSTS "https://*.${NORVELTA_SIGN_IN_DEV_DOMAIN}" CACHE STRING "Sign-in provider development hosts (wildcard)")

# A development build loads the interface from the web tool's dev server
# instead of the embedded assets.
option(NORVELTA_DEV_SERVER "Load the interface from the development server at http://localhost:5173" OFF)

foreach(var NORVELTA_PROFILE NORVELTA_API_ORIGIN NORVELTA_WEB_SITE_ORIGIN NORVELTA_SIGN_IN_HOST
    NORVELTA_SIGN_IN_DEV_DOMAIN NORVELTA_SIGN_IN_PUBLISHABLE_KEY NORVELTA_UPDATE_ORIGIN NORVELTA_UPDATE_KEY_ID
    NORVELTA_UPDATE_PUBLIC_KEY NORVELTA_CSP_BOT_CHALLENGE NORVELTA_CSP_PROTECTION_HOSTS NORVELTA_CSP_IMAGE_HOST
    NORVELTA_CSP_DEV_HOSTS)
  # The values become C++ string literals: refuse what would break them.
  if("${${var}}" MATCHES "[\"\\\\\n;]")
    message(FATAL_ERROR "${var} must not contain quotes, backslashes, semicolons or line breaks")
  endif()
endforeach()

# The loopback sign-in relay (fixed address of the desktop sign-in service).
set(_relay "http://127.0.0.1:19886")

# The interface's content security policy, directive by directive, in the
# order the browser reads them. The release policy names the loopback relay;
# the development policy names the provider's development hosts instead and
# lets the page talk to the dev server.
set(NORVELTA_CSP_RELEASE
  "default-src 'self'"
  "script-src 'self' ${_relay} ${NORVELTA_CSP_BOT_CHALLENGE} ${NORVELTA_CSP_PROTECTION_HOSTS}"
  "connect-src ipc: http://ipc.localhost ${_relay} ${NORVELTA_CSP_PROTECTION_HOSTS}"
  "img-src 'self' asset: http://asset.localhost data: ${NORVELTA_CSP_IMAGE_HOST}"
  "worker-src 'self' blob:"
  "frame-src 'self' ${NORVELTA_CSP_BOT_CHALLENGE} ${NORVELTA_CSP_PROTECTION_HOSTS}"
  "style-src 'self' 'unsafe-inline'"
  "font-src 'self' data:"
  "form-action 'self'")
set(NORVELTA_CSP_DEVELOPMENT
  "default-src 'self'"
  "script-src 'self' ${NORVELTA_CSP_DEV_HOSTS} ${NORVELTA_CSP_BOT_CHALLENGE} ${NORVELTA_CSP_PROTECTION_HOSTS}"
  "connect-src ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173 ${NORVELTA_CSP_DEV_HOSTS} ${NORVELTA_CSP_PROTECTION_HOSTS}"
  "img-src 'self' asset: http://asset.localhost data: ${NORVELTA_CSP_IMAGE_HOST}"
  "worker-src 'self' blob:"
  "frame-src 'self' ${NORVELTA_CSP_BOT_CHALLENGE} ${NORVELTA_CSP_PROTECTION_HOSTS} ${NORVELTA_CSP_DEV_HOSTS}"
  "style-src 'self' 'unsafe-inline'"
  "font-src 'self' data:"
  "form-action 'self'")
list(JOIN NORVELTA_CSP_RELEASE "; " NORVELTA_CSP_RELEASE_TEXT)
list(JOIN NORVELTA_CSP_DEVELOPMENT "; " NORVELTA_CSP_DEVELOPMENT_TEXT)

if(NORVELTA_DEV_SERVER)
  set(NORVELTA_DEV_SERVER_VALUE true)
else()
  set(NORVELTA_DEV_SERVER_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
  ${CMAKE_BINARY_DIR}/generated/norvelta/build_config.h @ONLY)

# The update settings, in source files of their own (one per profile).
norvelta_update_settings_targets()
