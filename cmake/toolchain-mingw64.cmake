# Cross build of the Windows x64 DLL with Debian's mingw-w64 (posix threads:
# the win32 flavour has no std::thread). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESTRA_KIT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESTRA_KIT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESTRA_KIT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VESTRA_KIT_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VESTRA_KIT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their runtime inside, so they need no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Refuses to run outside the Wine session that scripts/ci/windows.sh opens.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
