/*
 * Lenient member lookup and first-value decoding for nlohmann JSON: StringMember relies on
 * FindMember, which tries the exact key before scanning members in the object's own order with
 * EqualFold.
 */
#include "platform/json.h"

#include <sstream>

#include "platform/text.h"

namespace vorlen {

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins even over an earlier member that matches only by case.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string StringMember(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = FindMember(obj, name);
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

std::optional<nlohmann::json> DecodeFirstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return j;
}

}  // namespace vorlen
