#pragma once
// The Python-facing bodies of the module's functions; `self` is the module, whose dict
// holds the service-layer names, constants and entry points read at call time.
#include <nanobind/nanobind.h>

#include "common.h"

namespace spanfork {

// ---- Overlap split (split.cpp) ----
nb::dict folders_of_config(nb::handle self, nb::handle config);
bool source_has_overlap(nb::handle self, nb::handle source, nb::handle results);
nb::tuple promote_source(nb::handle self, nb::handle source, nb::handle all_results,
                         nb::handle existing_device_ids);
nb::tuple apply_spanfork(nb::handle self, nb::handle config, nb::handle results, nb::handle master_device_id,
                         nb::handle master_clip_name);
// The ids a new source of the project must not take: every audio source, camera and
// stills source, and every row of the source registry.
nb::set ids_in_use(nb::handle config);

// ---- Channel roles, seams, consolidation (seam.cpp) ----
bool any_overlap(nb::handle clips, nb::handle tol);
nb::list apply_bwf_seam(nb::handle self, nb::handle sources, nb::handle results, nb::handle frame_rate,
                        nb::handle overlap_tol_sec, nb::handle folders);
nb::tuple consolidate_sequential_sources(nb::handle self, nb::handle sources, nb::handle results,
                                         nb::handle other_device_ids, nb::handle overlap_tol_sec,
                                         nb::handle frame_rate, nb::handle folders);

// ---- Lane names (names.cpp) ----
nb::list lane_display_names(nb::handle self, nb::handle lanes);
nb::str lane_key(nb::handle self, nb::handle files);
nb::object common_word_prefix(nb::handle texts);
nb::object back_to_boundary(nb::handle texts, nb::handle i);
bool is_word_boundary(nb::handle text, nb::handle i);
nb::int_ distinct(nb::handle self, nb::handle values);
bool repair_lane_names(nb::handle self, nb::handle config);
nb::set names_in_use(nb::handle config, nb::handle skip);

// ---- Lane packing and normalisation (lanes.cpp) ----
bool is_resolved(nb::handle self, nb::handle r);
nb::object pack_folder_lanes(nb::handle self, nb::handle group, nb::handle results_by_did,
                             nb::handle overlap_tol_sec);
nb::tuple normalize_audio_lanes(nb::handle self, nb::handle config, nb::handle results, nb::handle frame_rate,
                                nb::handle overlap_tol_sec);

}  // namespace spanfork
