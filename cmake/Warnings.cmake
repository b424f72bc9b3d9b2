# Warnings for our own targets, as errors.
add_library(ferrovane_warnings INTERFACE)
target_compile_options(ferrovane_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's optimiser reports these inside libstdc++'s own string code at -O2/-O3
  # (GCC bug 105329 and its kin); they stay visible as warnings, not build failures.
  target_compile_options(ferrovane_warnings INTERFACE
    -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
    -Wno-error=maybe-uninitialized)
endif()
