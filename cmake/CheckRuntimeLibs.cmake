# cmake -DMODULE=<file> -P CheckRuntimeLibs.cmake: fails when the module
# needs a shared library beyond the ones the README names (the C library,
# libstdc++, libgcc, zlib, OpenSSL's libcrypto, oneTBB and abseil), fmt above
# all. Run as a test of builds with VELSTRAND_STATIC_FMT. abseil is on the
# list only until it is linked statically (cmake/StaticDeps.cmake says why it
# is not).
find_program(LDD ldd)
if(NOT LDD)
  message(STATUS "no ldd: runtime libraries not checked")
  return()
endif()
execute_process(COMMAND ${LDD} ${MODULE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${MODULE} failed (${rc})")
endif()
message(STATUS "ldd ${MODULE}:\n${out}")
string(REPLACE "\n" ";" lines "${out}")
set(allowed "^(.*/)?(linux-vdso|ld-linux[-a-z0-9_]*|libc|libm|libdl|libpthread|librt|libstdc\\+\\+|libgcc_s|libz|libcrypto|libtbb|libabsl_[a-z0-9_]+)\\.so")
set(bad)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t].*" "" lib "${line}")
  if(NOT lib MATCHES "${allowed}")
    list(APPEND bad ${lib})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "the module needs libraries outside the promised set: ${bad}")
endif()
