# Runs the cross-built Windows programs under Wine: a wrapper script becomes the
# emulator of every target, so ctest and test discovery go through it. The
# wrapper keeps Wine headless and quiet, gives it a prefix of its own inside
# the build folder and finds the DLLs (Ravlin's and MinGW's runtime) on WINEPATH.
find_program(RAVLIN_WINE wine REQUIRED)
find_program(RAVLIN_WINESERVER wineserver REQUIRED)

# The folders of MinGW's runtime DLLs, as the compiler finds them.
set(RAVLIN_WINE_DLL_DIRS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found (got '${path}')")
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    get_filename_component(dir "${dir}" REALPATH)
    list(APPEND RAVLIN_WINE_DLL_DIRS "${dir}")
endforeach()
list(REMOVE_DUPLICATES RAVLIN_WINE_DLL_DIRS)

# Wine reads WINEPATH as Windows paths separated by semicolons; Z: is the root.
set(RAVLIN_WINEPATH "Z:$<TARGET_FILE_DIR:ravlin>")
foreach(dir ${RAVLIN_WINE_DLL_DIRS})
    string(APPEND RAVLIN_WINEPATH ";Z:${dir}")
endforeach()

set(RAVLIN_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(RAVLIN_WINEPREFIX ${RAVLIN_WINE_DIR}/prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${RAVLIN_WINE_DIR}/run.sh.in @ONLY)
file(GENERATE OUTPUT ${RAVLIN_WINE_DIR}/run.sh INPUT ${RAVLIN_WINE_DIR}/run.sh.in
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVLIN_WINE_DIR}/run.sh CACHE FILEPATH
    "Runs a Windows program of this build" FORCE)
add_custom_target(ravlin_wine_prefix ALL COMMAND ${RAVLIN_WINE_DIR}/run.sh --prepare
                  COMMENT "Preparing the Wine prefix" VERBATIM)
