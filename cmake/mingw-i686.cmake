# Toolchain for 32-bit Windows with mingw-w64 (i686-w64-mingw32, the posix
# thread model), run under wine on the build machine:
#   cmake -S . -B build-windows --toolchain cmake/mingw-i686.cmake \
#         -DCORVCHK_MINGW_PREFIX=<folder holding OpenSSL and GoogleTest for mingw>
# Programs and DLLs link the C and C++ runtimes statically, so that they
# import nothing but Windows' own DLLs (and the console corvsec.dll).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(mingw_triplet i686-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_STRIP ${mingw_triplet}-strip CACHE FILEPATH "strip for Windows binaries")

# Libraries built for mingw (OpenSSL, GoogleTest) live below this prefix.
set(CORVCHK_MINGW_PREFIX "" CACHE PATH "Prefix of the libraries built for mingw")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet} ${CORVCHK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests run through wine, which shows the host's root folder as drive Z:.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CORVCHK_HOST_ROOT_ON_TARGET "Z:")
