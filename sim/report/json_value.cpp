#include "report/json_value.h"

#include <cstdio>

namespace sim::json {

Value &Value::push(Value item) {
    auto &a = std::get<Array>(v_);
    a.push_back(std::move(item));
    return a.back();
}

Value &Value::set(const std::string &key, Value item) {
    auto &o = std::get<Object>(v_);
    o.emplace_back(key, std::move(item));
    return o.back().second;
}

std::string quote(const std::string &text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

bool Value::is_plain() const {
    return !std::holds_alternative<Array>(v_) && !std::holds_alternative<Object>(v_);
}

// A short array or object goes on one line in pretty output.
bool Value::fits_on_line(int indent) const {
    constexpr size_t WIDTH = 96;
    std::string compact;
    write(compact, false, 0);
    return compact.size() + static_cast<size_t>(2 * indent) <= WIDTH;
}

void Value::write(std::string &out, bool pretty, int indent) const {
    const auto newline = [&](int level) {
        if (pretty) {
            out += '\n';
            out.append(static_cast<size_t>(2 * level), ' ');
        }
    };
    if (std::holds_alternative<std::nullptr_t>(v_)) {
        out += "null";
    } else if (const bool *b = std::get_if<bool>(&v_)) {
        out += *b ? "true" : "false";
    } else if (const int64_t *i = std::get_if<int64_t>(&v_)) {
        out += std::to_string(*i);
    } else if (const uint64_t *u = std::get_if<uint64_t>(&v_)) {
        out += std::to_string(*u);
    } else if (const std::string *s = std::get_if<std::string>(&v_)) {
        out += quote(*s);
    } else if (pretty && !is_plain() && fits_on_line(indent)) {
        write(out, false, indent);
    } else if (const Array *a = std::get_if<Array>(&v_)) {
        bool plain = true;
        for (const Value &item : *a) {
            plain = plain && item.is_plain();
        }
        out += '[';
        for (size_t k = 0; k < a->size(); ++k) {
            if (k > 0) {
                out += (plain || !pretty) ? ", " : ",";
            }
            if (!plain) {
                newline(indent + 1);
            }
            (*a)[k].write(out, pretty, indent + 1);
        }
        if (!plain && !a->empty()) {
            newline(indent);
        }
        out += ']';
    } else {
        const Object &o = std::get<Object>(v_);
        out += '{';
        for (size_t k = 0; k < o.size(); ++k) {
            out += k > 0 ? (pretty ? "," : ", ") : "";
            newline(indent + 1);
            out += quote(o[k].first);
            out += ": ";
            o[k].second.write(out, pretty, indent + 1);
        }
        if (!o.empty()) {
            newline(indent);
        }
        out += '}';
    }
}

std::string Value::dump(bool pretty) const {
    std::string out;
    write(out, pretty, 0);
    return out;
}

}  // namespace sim::json
