# earagree: halves consistency check and device consensus.
add_analysis_module(earagree vontra_ko.modules.corvane.earagree
                    SOURCES ${MODULE_DIR}/earagree.cpp ${MODULE_DIR}/earagree_core.cpp)
