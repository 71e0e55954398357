#pragma once

#include "platform/text/json.h"

#include <nlohmann/json.hpp>

// Inside the platform layer and its tests only: the JSON library's value
// behind json::Value. A Value is a library value seen through an opaque
// type, so these conversions only change how a reference is typed.
namespace kmr::platform::json {

using Native = nlohmann::json;

inline const Native& native(const Value& value) {
  return *reinterpret_cast<const Native*>(&value);
}

inline const Value& wrap(const Native& native) {
  return *reinterpret_cast<const Value*>(&native);
}

// The document's library value, to build or change it.
class DocumentAccess {
public:
  static Native& native(Document& document) {
    return *std::launder(reinterpret_cast<Native*>(document.storage_));
  }
};

} // namespace kmr::platform::json
