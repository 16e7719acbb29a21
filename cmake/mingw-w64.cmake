# Cross-build for 64-bit Windows with MinGW-w64 (the posix-threads variant, so
# std::mutex and std::thread work). Programs run under Wine through the
# emulator that tests/wine.cmake sets up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVLIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVLIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVLIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVLIN_MINGW_TRIPLE}-windres)

# Appended, so a project can add roots of its own (an install prefix) with -D.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${RAVLIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
