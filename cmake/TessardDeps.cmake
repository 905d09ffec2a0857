# Every package the build uses, found once here (Debian packages listed in ./dev). Module folders
# link the targets below and never look a package up themselves.
#
#   Threads::Threads  GTest::gtest GTest::gmock GTest::gtest_main
#   protobuf::libprotobuf  protobuf::protoc  TESSARD_GRPC_CPP_PLUGIN (the protoc plugin path)
#   tessard::grpcpp   tessard::nghttp2   tessard::asio (standalone, header only)
#   tessard::sodium   OpenSSL::Crypto    tessard::curl
#   tessard::hidapi   tessard::libusb    tessard::umockdev
#   tessard::compression (zlib, bzip2, lzma, zstd: what release packages may use)
#   tessard::toml (header only)  nlohmann_json::nlohmann_json
#   Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Svg Qt6::DBus Qt6::Test  tessard::xcb
#   benchmark::benchmark (only with TESSARD_BUILD_BENCH)
#   TESSARD_PYTHON3 (Debian's python3, for generators and black-box tests)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg DBus Test)
if(TESSARD_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

find_program(TESSARD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(TESSARD_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# tessard_pkg(name module...): the pkg-config modules as the target tessard::<name>.
function(tessard_pkg name)
  string(TOUPPER "TESSARD_PKG_${name}" _prefix)
  pkg_check_modules(${_prefix} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(tessard::${name} ALIAS PkgConfig::${_prefix})
endfunction()

# grpc++ from its own CMake package: through pkg-config, resolving its eighty-odd libraries one by
# one took most of a configure's time.
find_package(gRPC CONFIG REQUIRED)
add_library(tessard::grpcpp ALIAS gRPC::grpc++)
tessard_pkg(nghttp2 libnghttp2)
tessard_pkg(sodium libsodium)
tessard_pkg(curl libcurl)
tessard_pkg(hidapi hidapi-hidraw)
tessard_pkg(libusb libusb-1.0)
tessard_pkg(umockdev umockdev-1.0 gobject-2.0)
tessard_pkg(lzma liblzma)
tessard_pkg(zstd libzstd)

add_library(tessard_dep_compression INTERFACE)
target_link_libraries(tessard_dep_compression INTERFACE
  ZLIB::ZLIB BZip2::BZip2 tessard::lzma tessard::zstd)
add_library(tessard::compression ALIAS tessard_dep_compression)

# Header-only libraries from Debian's include folder.
find_path(TESSARD_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tessard_dep_asio INTERFACE)
target_include_directories(tessard_dep_asio SYSTEM INTERFACE ${TESSARD_ASIO_INCLUDE_DIR})
# Asio picks its handler memory's allocator (aligned_alloc/free or operator new/delete) from a
# libstdc++ macro that is defined only once a standard header has been included: a file that
# includes asio first chose the other pair, and memory one file allocated was freed by another
# with the wrong call. One choice for every file.
target_compile_definitions(tessard_dep_asio INTERFACE ASIO_STANDALONE ASIO_DISABLE_STD_ALIGNED_ALLOC)
add_library(tessard::asio ALIAS tessard_dep_asio)

find_path(TESSARD_TOML_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tessard_dep_toml INTERFACE)
target_include_directories(tessard_dep_toml SYSTEM INTERFACE ${TESSARD_TOML_INCLUDE_DIR})
add_library(tessard::toml ALIAS tessard_dep_toml)

find_library(TESSARD_XCB_LIBRARY xcb REQUIRED)
add_library(tessard_dep_xcb INTERFACE)
target_link_libraries(tessard_dep_xcb INTERFACE ${TESSARD_XCB_LIBRARY})
add_library(tessard::xcb ALIAS tessard_dep_xcb)
