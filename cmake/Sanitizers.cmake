# UPDATE_SANITIZE: every target, tests included, gets ASan + UBSan, and UB aborts the test.
# UPDATE_FUZZ: every target is instrumented for coverage so libFuzzer sees into the libraries;
# the fuzz targets themselves link the libFuzzer driver (see tests/fuzz).
if(UPDATE_SANITIZE OR UPDATE_FUZZ)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(UPDATE_FUZZ)
    list(APPEND _san -fsanitize=fuzzer-no-link)
    # The usual switch for limits that only fuzzing wants (see lzma2block.h).
    add_compile_definitions(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  endif()
  add_compile_options(${_san})
  add_link_options(-fsanitize=address,undefined)
endif()
