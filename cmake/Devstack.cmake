# The loopback stand-ins (tools/devstack) as a ctest fixture, and their own
# smoke tests. Node.js is required anyway for the interface's build.
find_program(NORVELTA_NODE node REQUIRED)
set(NORVELTA_DEVSTACK_DIR ${CMAKE_BINARY_DIR}/devstack)
set(_devstack ${CMAKE_SOURCE_DIR}/tools/devstack/devstack.mjs)

add_test(NAME devstack/start COMMAND ${NORVELTA_NODE} ${_devstack} --profile test --background
  --pid-file ${NORVELTA_DEVSTACK_DIR}/stack.pid --info ${NORVELTA_DEVSTACK_DIR}/stack.json
  --log ${NORVELTA_DEVSTACK_DIR}/stack.log)
set_tests_properties(devstack/start PROPERTIES FIXTURES_SETUP devstack LABELS devstack TIMEOUT 60)
add_test(NAME devstack/stop COMMAND ${NORVELTA_NODE} ${_devstack} --stop --pid-file ${NORVELTA_DEVSTACK_DIR}/stack.pid)
set_tests_properties(devstack/stop PROPERTIES FIXTURES_CLEANUP devstack LABELS devstack TIMEOUT 30)

# The stand-ins' own tests start what they need in-process on free ports.
file(GLOB _devstack_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/devstack/test/*.test.mjs)
foreach(_file ${_devstack_tests})
  get_filename_component(_name ${_file} NAME_WE)
  add_test(NAME devstack/${_name} COMMAND ${NORVELTA_NODE} --test ${_file})
  set_tests_properties(devstack/${_name} PROPERTIES LABELS devstack TIMEOUT 300)
endforeach()

# Marks a test as one that needs the running stand-ins. They run one at a
# time: a failure a test injects into the shared stand-ins matches every
# caller of that route, so a suite running beside it would receive it.
function(norvelta_requires_devstack test)
  set_property(TEST ${test} PROPERTY FIXTURES_REQUIRED devstack)
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK stand_ins)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT NORVELTA_DEVSTACK_INFO=${NORVELTA_DEVSTACK_DIR}/stack.json
    NORVELTA_DEVSTACK_DIR=${CMAKE_SOURCE_DIR}/tools/devstack NORVELTA_NODE=${NORVELTA_NODE})
  # Their default browser is the stand-ins' fake one, which walks the browser
  # sign-in without a display.
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    PATH=path_list_prepend:${CMAKE_SOURCE_DIR}/tools/devstack/fake-browser)
endfunction()
