# Globs that walk the checkout's root, and globs of a source folder.
file(GLOB_RECURSE _mains CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.cpp)  # finds: checkout
file(GLOB_RECURSE _lists RELATIVE ${PROJECT_SOURCE_DIR} "${PROJECT_SOURCE_DIR}/**/CMakeLists.txt")  # finds: checkout
file(GLOB_RECURSE _decls LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/*/src/*.cmake)  # finds: checkout

# Legitimate: a source folder's walk, a glob of one folder, a folder the build names.
file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
file(GLOB_RECURSE _decls2 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/src/*.cmake)
file(GLOB _top ${CMAKE_SOURCE_DIR}/*.md)
file(GLOB_RECURSE _page ${QUARN_TEST_PAGE}/*)
file(GLOB_RECURSE _here *.txt)
file(GLOB_RECURSE _system /usr/share/doc/*.txt)
