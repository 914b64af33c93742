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

if(CORVANE_SANITIZE)
    set(_corvane_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_compile_options(corvane_common INTERFACE ${_corvane_san})
    target_link_options(corvane_common INTERFACE ${_corvane_san})
endif()

# corvane_add_layer(NAME SOURCES... [DEPENDS targets...] [PRIVATE_DEPENDS targets...])
# Declares the library of one layer, src/<name>/, as target corvane_<name>.
# DEPENDS: the layers (and libraries) its headers include, passed on to
# whoever links it; PRIVATE_DEPENDS: what only its sources use.
#
# Headers are included as "<layer>/<file>.h". Each layer gets an include
# folder of its own that holds only its own folder (a link to src/<name>),
# so a target sees the headers of the layers it links and no others: a
# layer that includes a header of a layer above it does not compile.
function(corvane_add_layer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
    add_library(corvane_${name} STATIC ${ARG_SOURCES})
    set(root ${PROJECT_BINARY_DIR}/include/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
    target_include_directories(corvane_${name} PUBLIC ${root})
    target_link_libraries(corvane_${name} PUBLIC corvane_common ${ARG_DEPENDS})
    if(ARG_PRIVATE_DEPENDS)
        target_link_libraries(corvane_${name} PRIVATE ${ARG_PRIVATE_DEPENDS})
    endif()
endfunction()

# corvane_own_headers(TARGET FOLDER): a program under src/<FOLDER> sees its
# own headers as "<FOLDER>/<file>.h", and other layers' only through the
# libraries it links.
function(corvane_own_headers target folder)
    set(root ${PROJECT_BINARY_DIR}/include/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    target_include_directories(${target} PRIVATE ${root})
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
