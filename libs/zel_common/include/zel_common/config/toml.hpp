// The TOML layer of the configuration files: a parsed document as a small tree of our own
// (the readers of each record work on it field by field), and a writer that keeps the key
// order the files must have.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel_common/config/records.hpp"
#include "zel_common/result.hpp"

namespace zel_common::config {

struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };
    Kind kind = Kind::Table;
    std::string string;
    std::int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    std::vector<TomlValue> items;                         // Array
    std::map<std::string, TomlValue, std::less<>> table;  // Table (inline or not)

    bool is(Kind k) const { return kind == k; }
    const TomlValue* find(std::string_view key) const;

    // Field readers: none when the key is missing or its value has another type.
    std::optional<std::string> get_string(std::string_view key) const;
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<std::int64_t> get_integer(std::string_view key) const;
    std::optional<std::int32_t> get_int32(std::string_view key) const;  // in range only
    // A table whose every value is a string; none when any is not.
    std::optional<OptionMap> get_string_table(std::string_view key) const;
};

// Parses a whole document; the error is the parser's own description.
Result<TomlValue> parse_toml(std::string_view text);

// Writes key/value pairs and table headers in the order they are given. Every string must be
// valid UTF-8 (TOML cannot hold anything else); `ok()` turns false at the first one that is not.
class TomlWriter {
  public:
    void string(std::string_view key, std::string_view value);
    void integer(std::string_view key, std::int64_t value);
    void boolean(std::string_view key, bool value);
    void string_array(std::string_view key, const std::vector<std::string>& values);
    void integer_array(std::string_view key, const std::vector<std::int64_t>& values);
    void byte_arrays(std::string_view key,
                     const std::vector<const std::vector<std::uint8_t>*>& arrays);
    void table(std::string_view name);  // "[name]"; a blank line separates it from what precedes

    bool ok() const { return ok_; }
    const std::string& text() const { return out_; }

  private:
    void key(std::string_view k);
    void quoted(std::string_view s);
    std::string out_;
    bool ok_ = true;
};

}  // namespace zel_common::config
