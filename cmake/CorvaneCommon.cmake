# One interface target that every Corvane target links: language level,
# warnings, Qt's strictness defines and the optional sanitizers.
add_library(corvane_common INTERFACE)
target_compile_features(corvane_common INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(corvane_common INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_compile_definitions(corvane_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_KEYWORDS
    QT_NO_FOREACH)
target_include_directories(corvane_common INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(CORVANE_SANITIZE)
    set(_corvane_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(corvane_common INTERFACE ${_corvane_san})
    target_link_options(corvane_common INTERFACE ${_corvane_san})
endif()

# corvane_add_layer(NAME SOURCES... [DEPENDS targets...])
# Declares the library of one layer, src/<name>/, as target corvane_<name>.
function(corvane_add_layer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(corvane_${name} STATIC ${ARG_SOURCES})
    target_link_libraries(corvane_${name} PUBLIC corvane_common ${ARG_DEPENDS})
endfunction()

# corvane_add_test(NAME SOURCES... DEPENDS targets... [RESOURCE_LOCK name])
# One GoogleTest executable per layer; every test case becomes a ctest test.
# RESOURCE_LOCK: its tests never run at the same time as other tests holding
# that lock (tests that empty a whole database of the test servers).
function(corvane_add_test name)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE corvane_common corvane_test_main ${ARG_DEPENDS} GTest::gtest GTest::gmock)
    set(properties TIMEOUT 300)
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
