# What makes ferrovane.exe a Windows desktop program, and the zip it reaches users in.
#
# - The GUI subsystem: a double click opens no console window. Console lines still
#   reach redirected output or the console of cmd.exe (platform/console.hpp).
# - Resources: an icon drawn at build time by make_icon.py (no image is kept in the
#   repository), a version resource with the project version, and an application
#   manifest (runs as the invoker, per-monitor DPI aware, Windows 10).
# - windows_zip: ferrovane-<version>-windows-x64.zip with the stripped program and a
#   README.txt for Windows users, under <build>/package; scripts/package-windows copies
#   it into dist/.
set_target_properties(ferrovane PROPERTIES WIN32_EXECUTABLE TRUE)

set(FERROVANE_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Python 3 that draws the icon")

# Windows versions have four numbers; CMake leaves the ones not given empty.
set(version_numbers)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND version_numbers 0)
  else()
    list(APPEND version_numbers ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN version_numbers "," FERROVANE_VERSION_COMMAS)
list(JOIN version_numbers "." FERROVANE_VERSION_DOTS)

set(resources ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(FERROVANE_ICON ${resources}/ferrovane.ico)
set(FERROVANE_MANIFEST ${resources}/ferrovane.manifest)
add_custom_command(OUTPUT ${FERROVANE_ICON}
  COMMAND ${FERROVANE_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_icon.py ${FERROVANE_ICON}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_icon.py
  COMMENT "Drawing the application icon"
  VERBATIM)
configure_file(windows/ferrovane.manifest.in ${FERROVANE_MANIFEST} @ONLY)
configure_file(windows/ferrovane.rc.in ${resources}/ferrovane.rc @ONLY)
# An object library, so that the Wine tests' second program carries the same resources.
add_library(ferrovane_resources OBJECT ${resources}/ferrovane.rc ${FERROVANE_ICON})
target_sources(ferrovane PRIVATE $<TARGET_OBJECTS:ferrovane_resources>)
# windres reports no dependencies of its own.
set_source_files_properties(${resources}/ferrovane.rc PROPERTIES
  OBJECT_DEPENDS "${FERROVANE_ICON};${FERROVANE_MANIFEST}")

set(stage ${CMAKE_CURRENT_BINARY_DIR}/package)
set(zip ${CMAKE_BINARY_DIR}/package/ferrovane-${PROJECT_VERSION}-windows-x64.zip)
configure_file(windows/README.txt.in ${stage}/README.txt @ONLY NEWLINE_STYLE CRLF)
add_custom_command(OUTPUT ${zip}
  # Symbols are of no use to a user and make up a good part of the file.
  COMMAND ${CMAKE_STRIP} -o ${stage}/ferrovane.exe $<TARGET_FILE:ferrovane>
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ferrovane.exe README.txt
  WORKING_DIRECTORY ${stage}
  DEPENDS ferrovane ${stage}/README.txt
  COMMENT "Packing ${zip}"
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${zip})
set_target_properties(windows_zip PROPERTIES FERROVANE_ZIP ${zip})
# For scripts/package-windows, which does not know the version.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/zip-path CONTENT "${zip}\n")
