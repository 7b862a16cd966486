# reelmap: the exact video timing of a project (clip facts, neutral placements, timing context) and its canonical digests.
add_analysis_module(reelmap vontra_ko.modules.engine.reelmap
  SOURCES ${MODULE_DIR}/module.cpp)
