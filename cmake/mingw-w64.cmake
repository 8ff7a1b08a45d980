# Cross-builds the programs as 64-bit Windows console programs with Debian's
# mingw-w64 (the posix thread model, which std::thread needs). Every program
# is linked statically, so each .exe stands alone without a DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEK_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VEK_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEK_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VEK_MINGW_TRIPLET}-strip CACHE FILEPATH "")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The cross libraries: Debian's mingw-w64 tree, and those built from Debian's
# sources by scripts/build-windows into the build tree's deps/.
# The toolchain file is read again for each compiler check, in a scratch
# tree of its own, so the default names the windows preset's tree.
if(NOT VEK_WINDOWS_DEPS)
    get_filename_component(VEK_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEK_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${VEK_WINDOWS_DEPS} /usr/${VEK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VEK_WINDOWS_DEPS}/lib/pkgconfig:/usr/${VEK_MINGW_TRIPLET}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# zlib's 64-bit offsets (crc32_combine64 and the like): a long is 32 bits on
# Windows, too short for a file past 2 GiB.
set(CMAKE_C_FLAGS_INIT "-D_LARGEFILE64_SOURCE=1 -D_LFS64_LARGEFILE=1")
set(CMAKE_CXX_FLAGS_INIT "-D_LARGEFILE64_SOURCE=1 -D_LFS64_LARGEFILE=1")

# Tests and helpers run on this machine under wine.
find_program(VEK_WINE NAMES wine wine64)
if(VEK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_WINE})
endif()
