/*
 * Fills the value tree through push and set, and writes it out by copying it recursively into an
 * ordered nlohmann value. Children are held by value, so changing an item after adding it does not
 * alter the tree.
 */
#include "report/json_value.h"

#include <nlohmann/json.hpp>

namespace sim::json {

namespace {

using Json = nlohmann::ordered_json;

// Text that is not valid UTF-8 (a name in a description may hold any byte)
// is written with U+FFFD in place of the bad bytes rather than refused.
std::string text_of(const Json &j, int indent) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Writer {
    static Json convert(const Value &value) {
        return std::visit(
            [](const auto &v) -> Json {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Value::Array>) {
                    Json a = Json::array();
                    for (const Value &item : v) {
                        a.push_back(convert(item));
                    }
                    return a;
                } else if constexpr (std::is_same_v<T, Value::Object>) {
                    Json o = Json::object();
                    for (const auto &[key, item] : v) {
                        // Assigning by key merges duplicates that set let through: the first
                        // position stays and the last value wins.
                        o[key] = convert(item);
                    }
                    return o;
                } else {
                    return Json(v);
                }
            },
            value.v_);
    }
};

// Throws std::bad_variant_access unless this holds an array. The returned reference is good only
// until the next push, which may move the items.
Value &Value::push(Value item) {
    auto &a = std::get<Array>(v_);
    a.push_back(std::move(item));
    return a.back();
}

// Appends without looking for an existing key; on a non-object it throws as push does.
Value &Value::set(const std::string &key, Value item) {
    auto &o = std::get<Object>(v_);
    o.emplace_back(key, std::move(item));
    return o.back().second;
}

std::string quote(const std::string &text) { return text_of(Json(text), -1); }

std::string Value::dump(bool pretty) const {
    return text_of(Writer::convert(*this), pretty ? 2 : -1);
}

}  // namespace sim::json
