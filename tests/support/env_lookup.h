#pragma once
// An environment lookup over a fixed set of variables, for tests.

#include <map>
#include <optional>
#include <string>

#include "base/env.h"

namespace sd::testing {

inline Lookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace sd::testing
