// The configuration document: a generic JSON object tree handed to the proxy
// core, edited in place by the assembly transforms. These accessors are the
// only way the transforms read and write it; each treats a value of an
// unexpected type as missing, so a malformed key never fails a transform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace qx::server {

// The object elements of the array under key (non-objects skipped); empty
// when the key is missing or not an array. The pointers stay valid until
// that array is changed.
std::vector<Json*> objs(Json& parent, std::string_view key);
std::vector<const Json*> objs(const Json& parent, std::string_view key);
// The same, for keys that may be missing.
std::vector<Json*> objsOf(Json& parent, std::string_view key);
std::vector<const Json*> objsOf(const Json& parent, std::string_view key);

// Stores the objects under key as an array (replacing whatever was there).
void setObjs(Json& parent, std::string_view key, std::vector<Json> list);

// The "route" object, created (and stored) when missing or not an object.
Json& routeOf(Json& doc);

// The string value, or "" when it is not a string.
std::string strOf(const Json& value);
// The string under key, or "" when missing or not a string.
std::string strOf(const Json& obj, std::string_view key);

// The array value with obj appended; a non-array counts as an empty array.
Json appendObjs(const Json& array, Json obj);

// True when rule["inbound"] is an array holding the string tag.
bool inboundRuleFor(const Json& rule, std::string_view tag);

// The elements of an array value; a non-array reads as an empty list.
std::vector<Json> listOf(const Json& value);
// The value under key, or nullptr when parent is not an object or lacks it.
const Json* lookup(const Json& parent, std::string_view key);
Json* lookup(Json& parent, std::string_view key);

// A value in its default text form for messages: strings bare, numbers in
// their shortest form, null as "<nil>", arrays as "[a b]", objects as
// "map[k:v]" with sorted keys.
std::string valueText(const Json& value);

}  // namespace qx::server
