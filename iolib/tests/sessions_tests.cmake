# Tests of addresses, iopen and iclose, the driver loader, raw I/O and device control.
# Included from this folder's CMakeLists.txt.

vorn_add_test(iolib_address_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
  LIBS vorn32_internal)
