// A small JSON value, enough for the reports and the trace: objects keep
// their keys in insertion order. The text is written by nlohmann-json.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sim::json {

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int n) : v_(static_cast<int64_t>(n)) {}
    Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}
    Value(long n) : v_(static_cast<int64_t>(n)) {}
    Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
    Value(long long n) : v_(static_cast<int64_t>(n)) {}
    Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    // Appends to an array, or adds a key to an object.
    Value &push(Value item);
    Value &set(const std::string &key, Value item);

    // Pretty output (two-space indent), or all on one line.
    std::string dump(bool pretty = true) const;

  private:
    friend struct Writer;

    std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, Array, Object> v_;
};

std::string quote(const std::string &text);

}  // namespace sim::json
