# ---- Fuzz harnesses of the input readers: listing, portable file, local-name sanitiser ----------
# Each harness defines LLVMFuzzerTestOneInput. With OSTREL_LIBFUZZER (a clang that builds the
# project) it links with -fsanitize=fuzzer; otherwise with the seeded random-input driver
# (seeded_driver.cpp). Built with the sanitizer tree (or OSTREL_FUZZ=ON); the sanitizer tree runs
# each for a few seconds as a test (label fuzz):
#   build-asan/tests/fuzz_listing --seconds=60 --seed=7 [corpus files or folders]
option(OSTREL_FUZZ "Build the fuzz harnesses outside the sanitizer tree too" OFF)
option(OSTREL_LIBFUZZER "Link the fuzz harnesses with libFuzzer (-fsanitize=fuzzer)" OFF)
set(OSTREL_FUZZ_SECONDS 3 CACHE STRING "Seconds each fuzz harness runs as a test")
if(OSTREL_SANITIZE OR OSTREL_FUZZ OR OSTREL_LIBFUZZER)
  set(fuzz_libs_listing ostrel_s3)
  set(fuzz_libs_sanitize ostrel_transfers)
  set(fuzz_libs_portable ostrel_profiles)
  foreach(h listing sanitize portable)
    add_executable(fuzz_${h} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_${h}.cpp)
    set_target_properties(fuzz_${h} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(fuzz_${h} PRIVATE ${fuzz_libs_${h}})
    if(OSTREL_LIBFUZZER)
      target_compile_options(fuzz_${h} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${h} PRIVATE -fsanitize=fuzzer)
    else()
      target_sources(fuzz_${h} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeded_driver.cpp)
      if(OSTREL_SANITIZE)
        add_test(NAME fuzz_${h} COMMAND fuzz_${h} --seconds=${OSTREL_FUZZ_SECONDS} --seed=1)
        set_tests_properties(fuzz_${h} PROPERTIES LABELS fuzz TIMEOUT 120)
      endif()
    endif()
  endforeach()
endif()
# ---- end of the input readers' fuzz harnesses ---------------------------------------------------
