# Finds the brotli encoder library (Debian: libbrotli-dev), which ships no CMake
# package of its own, and defines the imported target Brotli::enc.
find_path(BrotliEnc_INCLUDE_DIR brotli/encode.h)
find_library(BrotliEnc_LIBRARY NAMES brotlienc)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(BrotliEnc REQUIRED_VARS BrotliEnc_LIBRARY BrotliEnc_INCLUDE_DIR)
if(BrotliEnc_FOUND AND NOT TARGET Brotli::enc)
  add_library(Brotli::enc UNKNOWN IMPORTED)
  set_target_properties(Brotli::enc PROPERTIES IMPORTED_LOCATION "${BrotliEnc_LIBRARY}"
                                               INTERFACE_INCLUDE_DIRECTORIES "${BrotliEnc_INCLUDE_DIR}")
endif()
