#pragma once

// Whatever the support record holds may be sent to an engineer or read off a shared disk, and it
// is fed by log lines and failure texts that can quote a service-account key, a token or a
// request header. Every text leaves the record only through `redact`.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace stand::support {

constexpr std::size_t REDACTED_MAX_CHARACTERS = 12000;

constexpr std::string_view PRIVATE_KEY_MARK = "[PRIVATE KEY REMOVED]";
constexpr std::string_view SECRET_MARK = "[REMOVED]";

// `text` with private keys in PEM armour, bearer tokens, authorization header values and the
// values of members named like secrets replaced by marks, cut to its first
// REDACTED_MAX_CHARACTERS characters. Linear in the length of `text`.
std::string redact(std::string_view text);

// `value` with every text at any depth redacted; member names, numbers, flags and null stay.
nlohmann::ordered_json clean(const nlohmann::ordered_json& value);

}  // namespace stand::support
