# The Windows build (cross-compiled with mingw-w64, see
# cmake/toolchain-mingw-*.cmake): vlxmlrpc.dll for the host application.
#
# The third-party libraries are static archives that scripts/win-deps.sh
# cross-builds from Debian's source packages into VLX_WIN_PREFIX. Everything
# is linked statically (libstdc++, libgcc, winpthread too), so the DLL needs
# nothing but Windows system DLLs beside it.
if(NOT VLX_WIN_PREFIX)
  message(FATAL_ERROR "VLX_WIN_PREFIX must name the folder of the cross-built libraries "
                      "(scripts/build-windows.sh sets it)")
endif()

# The DLL's version resource.
enable_language(RC)

set(VLX_WIN_SYSTEM_LIBS ws2_32 crypt32 bcrypt advapi32 user32 gdi32)

function(vlx_win_import name)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  set(path ${VLX_WIN_PREFIX}/lib/lib${name}.a)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run scripts/win-deps.sh")
  endif()
  add_library(vlx_win::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(vlx_win::${name} PROPERTIES
    IMPORTED_LOCATION ${path}
    INTERFACE_INCLUDE_DIRECTORIES ${VLX_WIN_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

vlx_win_import(crypto LINK ${VLX_WIN_SYSTEM_LIBS})
vlx_win_import(ssl LINK vlx_win::crypto)
vlx_win_import(curl DEFINES CURL_STATICLIB LINK vlx_win::ssl vlx_win::crypto ${VLX_WIN_SYSTEM_LIBS})
vlx_win_import(microhttpd LINK ws2_32)
vlx_win_import(jpeg)

# The C99 printf family (%zu, %lld) instead of the old system run-time's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# Static run-times for every program and the DLL: -static also picks the
# static winpthread, so no mingw DLL has to travel with them.
add_link_options(-static -static-libgcc -static-libstdc++)

# The fuzzers need Linux (libFuzzer under clang). Of the benchmarks, those
# that measure the library's own work build for Windows too, when
# scripts/win-deps.sh has cross-built Google Benchmark (bench/CMakeLists.txt).
set(VLXMLRPC_FUZZ OFF CACHE BOOL "Build the libFuzzer targets (needs clang)" FORCE)
