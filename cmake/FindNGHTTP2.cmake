# Finds the nghttp2 library (Debian: libnghttp2-dev) and makes the imported
# target NGHTTP2::nghttp2. Sets NGHTTP2_FOUND and NGHTTP2_VERSION.
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h)
find_library(NGHTTP2_LIBRARY NAMES nghttp2)
if(NGHTTP2_INCLUDE_DIR AND EXISTS ${NGHTTP2_INCLUDE_DIR}/nghttp2/nghttp2ver.h)
  file(STRINGS ${NGHTTP2_INCLUDE_DIR}/nghttp2/nghttp2ver.h version_line
       REGEX "^#define NGHTTP2_VERSION \"[^\"]*\"")
  string(REGEX REPLACE "^#define NGHTTP2_VERSION \"([^\"]*)\".*" "\\1" NGHTTP2_VERSION
                       "${version_line}")
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NGHTTP2 REQUIRED_VARS NGHTTP2_LIBRARY NGHTTP2_INCLUDE_DIR
                                  VERSION_VAR NGHTTP2_VERSION)
if(NGHTTP2_FOUND AND NOT TARGET NGHTTP2::nghttp2)
  add_library(NGHTTP2::nghttp2 UNKNOWN IMPORTED)
  set_target_properties(NGHTTP2::nghttp2 PROPERTIES IMPORTED_LOCATION ${NGHTTP2_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${NGHTTP2_INCLUDE_DIR})
endif()
mark_as_advanced(NGHTTP2_INCLUDE_DIR NGHTTP2_LIBRARY)
