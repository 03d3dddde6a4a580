# The `local` build profile's values, taken from the one file that names the
# development stand-ins' hosts and ports (tools/devstack/config.json, its
# `run` ports: the ones `make run` starts them on). web/.env holds the same
# values for the interface; tools/devstack/profile.mjs writes it and the
# stand-ins' tests check that both agree.
#
# Run as a script (`cmake -P cmake/DevstackProfile.cmake`) it prints the
# values, one NAME=value line each.

# Base64 of `text` without padding, the form in which the provider's
# publishable keys carry their frontend API.
function(norvelta_base64 text out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  set(result "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${at} ${left} group)
    string(SUBSTRING "${group}000000" 0 6 group)
    math(EXPR value "0x${group}")
    # One byte gives two characters, two give three, three give four.
    math(EXPR count "${left} / 2 + 1")
    foreach(shift 18 12 6 0)
      if(count GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
        math(EXPR count "${count} - 1")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Sets NORVELTA_DEVSTACK_<NAME> in the caller for API_ORIGIN, WEB_SITE_ORIGIN,
# SIGN_IN_HOST, SIGN_IN_FRONTEND_API_URL, SIGN_IN_PUBLISHABLE_KEY and
# SIGN_IN_CA_FILE, and UPDATE_ORIGIN (the update stand-in's default space on
# the `test` port, which the test profile compiles in) and CA_FILE (the
# development CA).
function(norvelta_devstack_profile root)
  set(file "${root}/tools/devstack/config.json")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" config)
  string(JSON loopback GET "${config}" loopback)
  string(JSON host GET "${config}" providerHost)
  string(JSON cloud GET "${config}" run cloud)
  string(JSON site GET "${config}" run site)
  string(JSON provider GET "${config}" run provider)
  string(JSON update_host GET "${config}" updateHost)
  string(JSON update_port GET "${config}" test update)
  norvelta_base64("${host}:${provider}$" encoded)
  set(NORVELTA_DEVSTACK_API_ORIGIN "http://${loopback}:${cloud}" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_WEB_SITE_ORIGIN "http://${loopback}:${site}" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_SIGN_IN_HOST "${host}" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_SIGN_IN_FRONTEND_API_URL "https://${host}:${provider}" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_SIGN_IN_PUBLISHABLE_KEY "pk_live_${encoded}" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_SIGN_IN_CA_FILE "${root}/tools/devstack/.certs/ca.pem" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_CA_FILE "${root}/tools/devstack/.certs/ca.pem" PARENT_SCOPE)
  set(NORVELTA_DEVSTACK_UPDATE_ORIGIN "https://${update_host}:${update_port}/" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  norvelta_devstack_profile("${_root}")
  foreach(name API_ORIGIN WEB_SITE_ORIGIN SIGN_IN_HOST SIGN_IN_FRONTEND_API_URL SIGN_IN_PUBLISHABLE_KEY)
    message("${name}=${NORVELTA_DEVSTACK_${name}}")
  endforeach()
endif()
