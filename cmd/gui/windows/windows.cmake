# What makes ferrovane.exe a Windows desktop program, and the zip it reaches users in.
#
# - The GUI subsystem: a double click opens no console window. Console lines still
#   reach redirected output or the console of cmd.exe (platform/console.hpp).
# - Resources: an icon drawn at build time by make_icon.py (no image is kept in the
#   repository), a version resource with the project version, and an application
#   manifest (runs as the invoker, per-monitor DPI aware, Windows 10).
# - windows_stage: the stripped program, README.txt for Windows users and the icon,
#   gathered in one folder; scripts/package-windows signs the program there.
# - windows_zip: ferrovane-<version>-windows-x64.zip, the program and README.txt.
# - windows_msi: ferrovane-<version>-windows-x64.msi, a per-user installer built by wixl
#   from ferrovane.wxs.
#   Both land under <build>/package; scripts/package-windows copies them into dist/.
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
set(FERROVANE_WINDOWS_STAGE ${stage} CACHE INTERNAL "The folder of the files Windows users get")
configure_file(windows/README.txt.in ${stage}/README.txt @ONLY NEWLINE_STYLE CRLF)
add_custom_command(OUTPUT ${stage}/ferrovane.exe
  # Symbols are of no use to a user and make up a good part of the file.
  COMMAND ${CMAKE_STRIP} -o ${stage}/ferrovane.exe $<TARGET_FILE:ferrovane>
  DEPENDS ferrovane
  COMMENT "Stripping ferrovane.exe for users"
  VERBATIM)
add_custom_command(OUTPUT ${stage}/ferrovane.ico
  COMMAND ${CMAKE_COMMAND} -E copy ${FERROVANE_ICON} ${stage}/ferrovane.ico
  DEPENDS ${FERROVANE_ICON}
  VERBATIM)
add_custom_target(windows_stage ALL
  DEPENDS ${stage}/ferrovane.exe ${stage}/README.txt ${stage}/ferrovane.ico)

set(zip ${CMAKE_BINARY_DIR}/package/ferrovane-${PROJECT_VERSION}-windows-x64.zip)
add_custom_command(OUTPUT ${zip}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ferrovane.exe README.txt
  WORKING_DIRECTORY ${stage}
  DEPENDS windows_stage ${stage}/ferrovane.exe ${stage}/README.txt
  COMMENT "Packing ${zip}"
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${zip})
set_target_properties(windows_zip PROPERTIES FERROVANE_ZIP ${zip})

find_program(FERROVANE_WIXL wixl REQUIRED DOC "wixl of msitools, which builds the installer")
set(FERROVANE_WXS ${CMAKE_CURRENT_SOURCE_DIR}/windows/ferrovane.wxs CACHE INTERNAL "")

# An installer TARGET of the staged files at OUTPUT that says it is VERSION (three
# numbers, the ones Windows Installer compares); the tests build one of a later version.
# wixl finds the files by their names in the folder it runs in.
function(ferrovane_add_msi target output version)
  add_custom_command(OUTPUT ${output}
    COMMAND ${FERROVANE_WIXL} --arch x64 -D Version=${version} -o ${output} ${FERROVANE_WXS}
    WORKING_DIRECTORY ${FERROVANE_WINDOWS_STAGE}
    DEPENDS windows_stage ${FERROVANE_WXS} ${FERROVANE_WINDOWS_STAGE}/ferrovane.exe
            ${FERROVANE_WINDOWS_STAGE}/README.txt ${FERROVANE_WINDOWS_STAGE}/ferrovane.ico
    COMMENT "Building the installer ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  set_target_properties(${target} PROPERTIES FERROVANE_MSI ${output})
endfunction()

set(msi ${CMAKE_BINARY_DIR}/package/ferrovane-${PROJECT_VERSION}-windows-x64.msi)
ferrovane_add_msi(windows_msi ${msi} ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# For scripts/package-windows, which does not know the version.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/zip-path CONTENT "${zip}\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/msi-path CONTENT "${msi}\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/stage-path CONTENT "${stage}\n")
