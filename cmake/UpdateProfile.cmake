# The update settings (origin, policy key id and public key, and the CA the
# update client trusts) live in a generated source file of their own rather
# than in norvelta/build_config.h. The application of the `test` profile is
# then the same objects linked with another settings file: `norvelta-test`
# and the test suites link `norvelta_update_settings_test`, every other
# executable links `norvelta_update_settings`, the configured profile's.
#
# The test profile points at the update stand-in of tools/devstack (the
# `test` port of config.json) and trusts the test policy key, whose key pair
# lives only in the policy test vectors. No other build may carry that key:
# configuring one that does fails.
#
# Run as a script it only makes that check, for the values given:
#   cmake -DPROFILE=local -DKEY_ID=... -DPUBLIC_KEY=... -P cmake/UpdateProfile.cmake

# NORVELTA_TEST_POLICY_KEY_ID and NORVELTA_TEST_POLICY_PUBLIC_KEY in the
# caller: the test key's id and public half from the committed vectors
# (empty when a source tree comes without the tests).
function(norvelta_test_policy_key root)
  set(file "${root}/tests/desktop_update/fixtures/policy_vectors.json")
  set(id "")
  set(key "")
  if(EXISTS "${file}")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
    file(READ "${file}" vectors)
    string(JSON id GET "${vectors}" keyId)
    string(JSON key GET "${vectors}" publicKey)
  endif()
  set(NORVELTA_TEST_POLICY_KEY_ID "${id}" PARENT_SCOPE)
  set(NORVELTA_TEST_POLICY_PUBLIC_KEY "${key}" PARENT_SCOPE)
endfunction()

# Fails the configuration when a profile other than `test` carries the test
# key: its public half, or its id (a test key's id names it as one).
function(norvelta_check_update_key root profile key_id public_key)
  if(profile STREQUAL "test")
    return()
  endif()
  norvelta_test_policy_key("${root}")
  if((NOT public_key STREQUAL "" AND public_key STREQUAL NORVELTA_TEST_POLICY_PUBLIC_KEY)
      OR (NOT key_id STREQUAL "" AND key_id STREQUAL NORVELTA_TEST_POLICY_KEY_ID)
      OR key_id MATCHES "^norvelta-test-")
    message(FATAL_ERROR "The `${profile}` build profile carries the test update policy key. Only the `test` "
      "profile may trust it: set NORVELTA_UPDATE_KEY_ID and NORVELTA_UPDATE_PUBLIC_KEY to the maker's key, "
      "or leave NORVELTA_UPDATE_ORIGIN empty to build without updates.")
  endif()
endfunction()

# Writes one settings file. `from_environment`: the origin may be replaced
# at run time by NORVELTA_TEST_UPDATE_ORIGIN (test profile only).
function(norvelta_update_settings_file file profile origin key_id public_key ca_pem from_environment)
  set(NORVELTA_SETTINGS_PROFILE "${profile}")
  set(NORVELTA_SETTINGS_ORIGIN "${origin}")
  set(NORVELTA_SETTINGS_KEY_ID "${key_id}")
  set(NORVELTA_SETTINGS_PUBLIC_KEY "${public_key}")
  set(NORVELTA_SETTINGS_CA_PEM "${ca_pem}")
  set(NORVELTA_SETTINGS_FROM_ENVIRONMENT "${from_environment}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/update_settings.cpp.in ${file} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  norvelta_check_update_key("${_root}" "${PROFILE}" "${KEY_ID}" "${PUBLIC_KEY}")
  return()
endif()

# Reads a CA file named by a setting into `out` (empty for no file). A file
# that is missing only warns, saying what will not work without it (`loss`).
function(norvelta_read_ca file setting loss out)
  set(pem "")
  if(file)
    if(EXISTS "${file}")
      file(READ "${file}" pem)
      if(NOT pem MATCHES "^-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n?$")
        message(FATAL_ERROR "${setting} must hold one PEM certificate: ${file}")
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    else()
      message(WARNING "${file} does not exist, so ${loss}: "
        "run scripts/install-deps (or tools/devstack/make-certs) and configure again.")
    endif()
  endif()
  set(${out} "${pem}" PARENT_SCOPE)
endfunction()

# Checks the configured profile's key and makes the two settings files
# and their object libraries.
function(norvelta_update_settings_targets)
  norvelta_check_update_key(${CMAKE_SOURCE_DIR} "${NORVELTA_PROFILE}" "${NORVELTA_UPDATE_KEY_ID}"
    "${NORVELTA_UPDATE_PUBLIC_KEY}")

  norvelta_read_ca("${NORVELTA_UPDATE_CA_FILE}" NORVELTA_UPDATE_CA_FILE
    "the update client cannot reach the update stand-in" _update_ca)
  norvelta_update_settings_file(${CMAKE_BINARY_DIR}/generated/update_settings.cpp "${NORVELTA_PROFILE}"
    "${NORVELTA_UPDATE_ORIGIN}" "${NORVELTA_UPDATE_KEY_ID}" "${NORVELTA_UPDATE_PUBLIC_KEY}" "${_update_ca}" 0)

  norvelta_test_policy_key(${CMAKE_SOURCE_DIR})
  norvelta_read_ca("${NORVELTA_DEVSTACK_CA_FILE}" NORVELTA_UPDATE_CA_FILE
    "the update client cannot reach the update stand-in" _test_ca)
  norvelta_update_settings_file(${CMAKE_BINARY_DIR}/generated/update_settings_test.cpp test
    "${NORVELTA_DEVSTACK_UPDATE_ORIGIN}" "${NORVELTA_TEST_POLICY_KEY_ID}" "${NORVELTA_TEST_POLICY_PUBLIC_KEY}"
    "${_test_ca}" 1)

  add_library(norvelta_update_settings OBJECT ${CMAKE_BINARY_DIR}/generated/update_settings.cpp)
  add_library(norvelta_update_settings_test OBJECT ${CMAKE_BINARY_DIR}/generated/update_settings_test.cpp)
  foreach(_settings norvelta_update_settings norvelta_update_settings_test)
    target_include_directories(${_settings} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  endforeach()
endfunction()
