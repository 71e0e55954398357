#pragma once

#include "platform/text/mime_types.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kmr::manifest {

// The type a deploy stores for `extension` registered by the system as
// `type`, or nothing when the registration is passed over: a type that is
// not a valid media type, and a ".js" registered as "text/plain" (with or
// without "; charset=utf-8"). A type that begins with "text/" and names no
// charset gets charset=utf-8 ("text/plain" becomes "text/plain;
// charset=utf-8").
std::optional<std::string> acceptedType(std::string_view extension,
                                        std::string_view type);

// Content types by extension: a built-in list overlaid by registrations
// (the system's, in ContentType()). Lookups try the extension as given, then
// lower-cased.
class TypeTable {
public:
  // The built-in list alone.
  TypeTable();
  // The built-in list with `registrations` applied in order: each that
  // acceptedType() accepts replaces the entry of its extension, stored as
  // registered and lower-cased, with the accepted type.
  explicit TypeTable(
      std::span<const platform::mime::Registration> registrations);

  // The type for `extension` (with its dot), or "" when none is known.
  std::string lookup(std::string_view extension) const;

private:
  std::unordered_map<std::string, std::string> types_;
};

// The extension of the last "/"-separated element of `path`: from its last
// "." to its end, dot included; "" when it has no ".".
std::string_view extensionOf(std::string_view path);

// The content type the service is told for the file at the relative path
// `path`: the fixed web types first (by lower-cased extension), then
// `table`, then "application/octet-stream". Never empty.
std::string contentTypeWith(const TypeTable& table, std::string_view path);

// contentTypeWith() over the built-in list overlaid by the system's
// registrations, read once on first use.
std::string ContentType(std::string_view path);

} // namespace kmr::manifest
