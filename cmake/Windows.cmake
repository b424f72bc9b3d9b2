# Dependencies of the Windows build, all static, from the prefix that the toolchain file
# names (cmake/toolchain-mingw64.cmake): OpenSSL, libcurl (with zlib), GLFW, Dear ImGui
# and GoogleTest built from Debian's sources; Boost's headers linked in from the Linux
# package. The program is one file: the C and C++ runtimes and winpthread are linked in.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${FERROVANE_WIN64_PREFIX})
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto calls into these system libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

find_package(CURL REQUIRED CONFIG)
if(NOT TARGET CURL::libcurl AND TARGET CURL::libcurl_static)
  add_library(CURL::libcurl ALIAS CURL::libcurl_static)
endif()

# Header-only Boost (Asio, Beast): the prefix links to the Linux package's headers, so
# that the system's own /usr/include never reaches a Windows compile.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${FERROVANE_WIN64_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock"
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX")

add_link_options(-static -static-libgcc -static-libstdc++)
