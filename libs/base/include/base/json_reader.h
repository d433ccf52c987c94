#pragma once
// Typed reads of JSON values, with the reader's wording for a mismatch:
// "invalid type: floating point `1.5`, expected u64",
// "invalid value: integer `-1`, expected u64", "missing field `seq`".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::json_reader {

// How a value shows in a mismatch text: string "x", integer `5`, floating
// point `1.5`, boolean `true`, null, sequence, map.
std::string describe(const nlohmann::json& value);

// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

base::Result<std::string> read_string(const nlohmann::json& value);
base::Result<std::uint64_t> read_u64(const nlohmann::json& value);
base::Result<std::int64_t> read_i64(const nlohmann::json& value);
base::Result<bool> read_bool(const nlohmann::json& value);

}  // namespace base::json_reader
