# Replays the inputs kept in fuzz/corpus/<target>/ through each fuzz target's
# LLVMFuzzerTestOneInput, one test per input (fuzz.<name>.<file>), so that a fault once found
# stays fixed. Included from tests/CMakeLists.txt.
set(SPARSIK_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

foreach(fuzz_target fuzz_numbers fuzz_advance fuzz_map)
  add_executable(${fuzz_target}_replay ${SPARSIK_FUZZ_DIR}/${fuzz_target}.cpp
                                       ${SPARSIK_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(${fuzz_target}_replay PRIVATE sparsik_core sparsik_warnings)

  string(REGEX REPLACE "^fuzz_" "" short_name ${fuzz_target})
  file(GLOB kept_inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS
       ${SPARSIK_FUZZ_DIR}/corpus/${fuzz_target}/*)
  foreach(kept_input IN LISTS kept_inputs)
    get_filename_component(input_name ${kept_input} NAME)
    add_test(NAME fuzz.${short_name}.${input_name}
             COMMAND ${fuzz_target}_replay ${kept_input})
    # A bound that only catches a hang.
    set_tests_properties(fuzz.${short_name}.${input_name} PROPERTIES TIMEOUT 60 LABELS fuzz)
    # fuzz_map runs the whole program, on compressed and piped input too.
    if(short_name STREQUAL "map")
      set_property(TEST fuzz.${short_name}.${input_name} APPEND PROPERTY LABELS threads)
    endif()
  endforeach()
endforeach()
