# With VELSTRAND_STATIC_FMT (the default), fmt is linked into the binaries
# instead of being needed as libfmt.so.9 at run time. Every target of the
# project links fmt through `vs_fmt`, never fmt::fmt directly: with the
# option vs_fmt is our build of fmt's compiled part
# (cmake/deps/fmt_compiled.cc), without it vs_fmt forwards to fmt::fmt.
#
# abseil stays a shared library (libabsl_*.so.20220623): the static archives
# of Debian's libabsl-dev hold code built for executables only (thread-local
# variables in the local-exec model, R_X86_64_TPOFF32 in raw_hash_set, base,
# cordz_functions and random_internal_pool_urbg), which the linker refuses
# in a shared object such as the module.
option(VELSTRAND_STATIC_FMT "Link fmt statically" ON)

if(VELSTRAND_STATIC_FMT)
  get_target_property(_vs_fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
  add_library(vs_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/deps/fmt_compiled.cc)
  target_include_directories(vs_fmt SYSTEM PUBLIC ${_vs_fmt_includes})
  target_compile_features(vs_fmt PUBLIC cxx_std_17)
else()
  add_library(vs_fmt INTERFACE)
  target_link_libraries(vs_fmt INTERFACE fmt::fmt)
endif()
