/*
 * Reads and edits the configuration tree through helpers that check a value's kind before using
 * it. The by-key readers go through lookup, so a missing key and a parent that is not an object
 * look alike to their callers. lookup and the object lists hand back pointers into the caller's
 * tree, while listOf and appendObjs work on copies. The two writers differ on a bad parent:
 * setObjs leaves it alone, routeOf replaces it.
 */
#include "server/config/document.h"

#include "common/format.h"

namespace qx::server {

const Json* lookup(const Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

Json* lookup(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

std::vector<Json*> objs(Json& parent, std::string_view key) {
  std::vector<Json*> out;
  Json* arr = lookup(parent, key);
  if (!arr || !arr->is_array()) return out;
  for (auto& e : *arr)
    if (e.is_object()) out.push_back(&e);
  return out;
}

std::vector<const Json*> objs(const Json& parent, std::string_view key) {
  std::vector<const Json*> out;
  const Json* arr = lookup(parent, key);
  if (!arr || !arr->is_array()) return out;
  for (const auto& e : *arr)
    if (e.is_object()) out.push_back(&e);
  return out;
}

std::vector<Json*> objsOf(Json& parent, std::string_view key) { return objs(parent, key); }
std::vector<const Json*> objsOf(const Json& parent, std::string_view key) { return objs(parent, key); }

void setObjs(Json& parent, std::string_view key, std::vector<Json> list) {
  if (!parent.is_object()) return;
  Json arr = Json::array();
  for (auto& o : list) arr.push_back(std::move(o));
  parent[std::string(key)] = std::move(arr);
}

// A doc that is not an object is overwritten with an empty one and its old value is lost. This has
// to come first, because a string subscript throws on an array or a scalar. The returned reference
// points into doc, so edits through it change the document directly.
Json& routeOf(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  Json& route = doc["route"];
  if (!route.is_object()) route = Json::object();
  return route;
}

std::string strOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string strOf(const Json& obj, std::string_view key) {
  const Json* v = lookup(obj, key);
  return v ? strOf(*v) : std::string();
}

Json appendObjs(const Json& array, Json obj) {
  Json out = array.is_array() ? array : Json::array();
  out.push_back(std::move(obj));
  return out;
}

bool inboundRuleFor(const Json& rule, std::string_view tag) {
  const Json* in = lookup(rule, "inbound");
  if (!in || !in->is_array()) return false;
  for (const auto& e : *in)
    if (e.is_string() && e.get_ref<const std::string&>() == tag) return true;
  return false;
}

std::vector<Json> listOf(const Json& value) {
  if (!value.is_array()) return {};
  return value.get<std::vector<Json>>();
}

// Recurses into arrays and objects, so {"b":["x",null],"a":true} reads as map[a:true b:[x <nil>]].
std::string valueText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    // Integers go through double so that they share one format with floats; beyond 2^53 the
    // printed digits may differ from the stored ones.
    case Json::value_t::number_integer: return formatFloatV(static_cast<double>(value.get<int64_t>()));
    case Json::value_t::number_unsigned: return formatFloatV(static_cast<double>(value.get<uint64_t>()));
    case Json::value_t::number_float: return formatFloatV(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ' ';
        out += valueText(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + valueText(it.value());
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

}  // namespace qx::server
