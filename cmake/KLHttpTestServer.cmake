# The loopback HTTP server of scripts/http-test-server.py as a CTest fixture:
# `ctest` alone (or with -R) starts it before the first test that needs it and
# stops it after the last one. A test program that talks to it:
#
#   kl_use_http_server(<test name>...)
#
# e.g. kl_use_http_server(host.file_loader_test) after kl_add_test_programs.
# The test then runs with KL_HTTP_PORT_FILE naming, as a Windows path, the file
# that holds the server's port; Standins/Http/KLHttpTestServer.h reads it and
# builds URLs. The routes and their bodies are listed at the top of the script.
find_program(KL_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(KL_HTTP_SERVER_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/http-test-server.py")
set(KL_HTTP_PORT_FILE "${CMAKE_BINARY_DIR}/http-test-server/port")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/http-test-server")

add_test(NAME http_server.start COMMAND ${KL_PYTHON3} "${KL_HTTP_SERVER_SCRIPT}" start
  --port-file "${KL_HTTP_PORT_FILE}")
add_test(NAME http_server.stop COMMAND ${KL_PYTHON3} "${KL_HTTP_SERVER_SCRIPT}" stop
  --port-file "${KL_HTTP_PORT_FILE}")
set_tests_properties(http_server.start PROPERTIES FIXTURES_SETUP kl_http_server TIMEOUT 30)
set_tests_properties(http_server.stop PROPERTIES FIXTURES_CLEANUP kl_http_server TIMEOUT 30)

function(kl_use_http_server)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED kl_http_server)
    # Wine maps the Unix root to drive Z:, and Windows takes '/' as a separator.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "KL_HTTP_PORT_FILE=Z:${KL_HTTP_PORT_FILE}")
    # The test program of kl_add_test_programs that runs as this test.
    string(REPLACE "." "_" target "${test}")
    if(TARGET ${target})
      target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/Standins/Http")
    endif()
  endforeach()
endfunction()
