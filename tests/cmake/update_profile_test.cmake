cmake_minimum_required(VERSION 3.25)
# The configure-time check of cmake/UpdateProfile.cmake, for a table of
# profiles and keys: only the `test` profile may carry the test policy key.
#   cmake -DROOT=<source folder> -P tests/cmake/update_profile_test.cmake
file(READ "${ROOT}/tests/desktop_update/fixtures/policy_vectors.json" vectors)
string(JSON test_id GET "${vectors}" keyId)
string(JSON test_key GET "${vectors}" publicKey)
# A key that is not the test key (the Ed25519 key of RFC 8032's first test).
set(other_key "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")

set(failures 0)
# profile | key id | public key | expected: ok or refused
foreach(row
    "test|${test_id}|${test_key}|ok"
    "local|||ok"
    "release|norvelta-policy-key-7|${other_key}|ok"
    "local|${test_id}|${test_key}|refused"
    "release|norvelta-policy-key-7|${test_key}|refused"
    "release|${test_id}|${other_key}|refused"
    "release|norvelta-test-other-key|${other_key}|refused")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 profile)
  list(GET fields 1 key_id)
  list(GET fields 2 public_key)
  list(GET fields 3 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DPROFILE=${profile} -DKEY_ID=${key_id} -DPUBLIC_KEY=${public_key}
    -P ${ROOT}/cmake/UpdateProfile.cmake RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE err)
  if(code EQUAL 0)
    set(got ok)
  else()
    set(got refused)
    if(NOT err MATCHES "carries the test update policy key")
      set(got "failed otherwise: ${err}")
    endif()
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${profile} / ${key_id}: expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
