// The filter language of the REST list resources' query parameter "q": terms separated by
// single blanks, each a field name and a statement joined by one colon. A statement is
// empty (equal to nothing), an operator statement (">=5", "!=0", "<"), a range "lo..hi"
// ("*" as a whole bound is "min" or "max") or a plain value (equality).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "kelvodb/pipe/filters.h"

namespace kelvodb {

// Parses query text into filter records, two per range term and one per other term, in the
// order of the terms. Empty text gives an empty list and no error. The first malformed term
// ends parsing with one of "Malformed query. Missing ':' separator: ", "Malformed query.
// Field name missing: " or "Malformed query statement: " followed by the offending text as
// received; out is then left empty. Field names and values are not judged here.
common::Error _parseQuery(std::string_view text, std::vector<pipe::FilterData>& out);

// The records of one statement for field: the first always, the second only for a range.
// Fails with "Malformed query statement: " + statement for a range with an empty side or
// more than one "..".
common::Error toFilterData(std::string_view field, std::string_view statement,
                           pipe::FilterData& first, std::optional<pipe::FilterData>& second);

}  // namespace kelvodb
