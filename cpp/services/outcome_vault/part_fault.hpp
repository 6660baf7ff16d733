// The attribute a read's refusal of one damaged part of a file carries, where the file's other
// parts still read: the part's own fault (what the message says before how to keep the rest). A
// reader of several parts (the export) goes on with the others and names each refused one once.
#pragma once

namespace vantle::services::outcome_vault {

constexpr const char* PART_FAULT = "_vantle_part_fault";

// The attribute of a listing's warning about a file with damaged parts: the (part, fault) pairs
// of its damaged parts ("study 'modes' of model 'plate'" and its fault), for a reader of the
// log. A program learns them from the listing itself (_studies_and_damage), since a logging
// set-up may make no record of the warning.
constexpr const char* DAMAGED_PARTS = "_vantle_damaged_parts";

}  // namespace vantle::services::outcome_vault
