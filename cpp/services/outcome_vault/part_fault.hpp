// The attribute a read's refusal of one damaged part of a file carries, where the file's other
// parts still read: the part's own fault (what the message says before how to keep the rest). A
// reader of several parts (the export) goes on with the others and names each refused one once.
#pragma once

namespace vantle::services::outcome_vault {

constexpr const char* PART_FAULT = "_vantle_part_fault";

}  // namespace vantle::services::outcome_vault
