// Decoding the replies of the control plane and the scanner service. They are
// read leniently: keys this program does not know are ignored, a missing key
// (or null) leaves the field as it was, and a key names a field when it equals
// the field name ignoring letter case; a later key naming the same field wins.
// A value of the wrong type is an error naming the field, so a reply that
// means something else is never half-read as zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "server/model/records.h"

namespace qx::server {

using Record = nlohmann::ordered_json;

// The body as one record: an object, or null (an empty record).
Result<Record> parseReply(std::string_view body);

Error readField(const Record& rec, std::string_view field, std::string& out);
Error readField(const Record& rec, std::string_view field, bool& out);
Error readField(const Record& rec, std::string_view field, int& out);
Error readField(const Record& rec, std::string_view field, int64_t& out);
Error readField(const Record& rec, std::string_view field, double& out);
Error readField(const Record& rec, std::string_view field, std::vector<std::string>& out);

// The object under field: nullptr when absent or null, an error when the
// value is something else.
Result<const Record*> objectField(const Record& rec, std::string_view field);
// The objects of the array under field (a null element reads as an empty
// record); empty when absent or null, an error for any other shape.
Result<std::vector<const Record*>> recordsField(const Record& rec, std::string_view field);
// True when a key names the field and holds a non-null value.
bool hasField(const Record& rec, std::string_view field);

// The shared records in their JSON form.
Error decodeNode(const Record& rec, nodeInfo& out);
Error decodeGame(const Record& rec, gameEntry& out);
Error decodeWGConfig(const Record& rec, wgConfig& out);

}  // namespace qx::server
