// Lenient lookups in decoded JSON objects, for peers and files that may vary the letter
// case of member names.
//
//   auto j = DecodeFirstValue(R"({"Error":"bad token"} trailing)");
//   StringMember(*j, "error");   // "bad token"
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen {

// The member `name` of obj, matched exactly or, failing that, without regard to ASCII
// letter case (the first such member); null when obj is not an object or has none.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

// The text of member `name` (found as FindMember does); empty when absent or not a string.
std::string StringMember(const nlohmann::json& obj, std::string_view name);

// The first JSON value of text; whatever follows it is not looked at. nullopt when text
// does not start with a complete value.
std::optional<nlohmann::json> DecodeFirstValue(std::string_view text);

}  // namespace vorlen
