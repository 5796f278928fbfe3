# The default access key of the host bridge: 21 ASCII letters and digits.
# Give it with -DVLXMLRPC_DEFAULT_ACCESS_KEY=...; without it, configure makes a
# random key for this build directory and prints it, so that no fixed key is
# ever built into the library.
set(VLXMLRPC_DEFAULT_ACCESS_KEY "" CACHE STRING "Default access key of the host bridge (21 letters and digits)")
if(VLXMLRPC_DEFAULT_ACCESS_KEY STREQUAL "")
  string(RANDOM LENGTH 21
         ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
         VLX_GENERATED_KEY)
  set(VLXMLRPC_DEFAULT_ACCESS_KEY "${VLX_GENERATED_KEY}" CACHE STRING
      "Default access key of the host bridge (21 letters and digits)" FORCE)
  message(STATUS "Generated a random default access key for this build: ${VLXMLRPC_DEFAULT_ACCESS_KEY}")
endif()
if(NOT VLXMLRPC_DEFAULT_ACCESS_KEY MATCHES "^[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$")
  message(FATAL_ERROR "VLXMLRPC_DEFAULT_ACCESS_KEY must be exactly 21 ASCII letters and digits")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vlxmlrpc_config.h.in ${PROJECT_BINARY_DIR}/generated/vlxmlrpc_config.h @ONLY)
