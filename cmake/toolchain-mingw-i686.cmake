# Cross-compiles for Windows (i686) with Debian's mingw-w64 GCC in its POSIX
# thread model (the win32 model has no std::thread or std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VLX_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${VLX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VLX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VLX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VLX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VLX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Every processor that runs a supported Windows has SSE2: the SSE2 paths of
# the scanner, base64 and the text codec are compiled in, and doubles are
# computed in SSE registers instead of the x87 unit.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Libraries and headers come from the compiler's own sysroot and from the
# folder of cross-built third-party libraries (VLX_WIN_PREFIX), never from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VLX_MINGW_TRIPLE} ${VLX_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VLX_WIN_PREFIX)

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
