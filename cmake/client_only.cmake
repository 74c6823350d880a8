# The client alone, as the downloads ship it: no store, server or tests, and every library
# without a long-stable shared-library name linked in (the C++ runtime, RE2, fmt). What stays
# shared: the C library, libgcc_s, libcurl, libcrypto and whatever those load. Included from
# the top CMakeLists.txt when KIV_CLIENT_ONLY is on; it defines the targets that the client's
# CMakeLists.txt names, so that it builds unchanged.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# RE2 from its static archive: its shared library changes its name with every ABI break.
find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(RE2_STATIC_LIBRARY NAMES libre2.a REQUIRED)
add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${RE2_STATIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${RE2_INCLUDE_DIR} INTERFACE_LINK_LIBRARIES Threads::Threads)

# fmt compiled into each user: Debian ships no static archive of it.
find_path(FMT_INCLUDE_DIR fmt/core.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${FMT_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# The C++ runtime inside the program (on macOS libc++ is part of the system); only the
# libraries it calls are recorded as needed. libgcc stays shared: libgcc_s.so.1 has kept its
# name for decades, while the static unwinder of gcc 12 calls _dl_find_object (glibc 2.35).
# The runtime's one call of arc4random (glibc 2.36) goes to src/kiv/glibc_compat.cpp, so the
# download needs glibc 2.34 at most.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_link_options(-static-libstdc++ -Wl,--as-needed -Wl,--wrap=arc4random)
  set(KIV_CLIENT_EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/src/kiv/glibc_compat.cpp)
endif()
