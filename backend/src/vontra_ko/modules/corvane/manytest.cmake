# manytest: probe consensus offset search for long clips.
add_analysis_module(manytest vontra_ko.modules.corvane.manytest
                    SOURCES ${MODULE_DIR}/manytest.cpp ${MODULE_DIR}/manytest_core.cpp)
