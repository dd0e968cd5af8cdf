# Cross build of the 32-bit Windows console programs with MinGW-w64 (posix thread model),
# run and tested under Wine. This is the product.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TAVRENWICK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
