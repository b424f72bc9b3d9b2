# Warnings for our own targets; warnings are errors in CI-built presets.
add_library(ferrovane_warnings INTERFACE)
target_compile_options(ferrovane_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
