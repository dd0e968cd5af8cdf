# Cross build of the 64-bit twin, for Windows installations without a 32-bit subsystem, with
# MinGW-w64 (posix thread model). It also carries the Windows tests on hosts whose kernel runs
# no 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRENWICK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
