#include <stdexcept>
#include <vanta/kel/http.hpp>
#include <vanta/kel/vex/checker_values.hpp>

namespace vanta::kel::vex {

std::string text_of(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return dump_line(value);
}

std::string store_value(const json& value, const std::string& what) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_number()) return dump_line(value);
    throw std::invalid_argument(what + " cannot be stored: " + std::string(value.type_name()));
}

json masked_record(const json& record) {
    if (record.is_string()) return http::mask_credentials(record.get_ref<const std::string&>());
    if (!record.is_object()) return record;
    json copy = record;
    auto uri = copy.find("uri");
    if (uri != copy.end() && uri->is_string())
        *uri = http::mask_credentials(uri->get_ref<const std::string&>());
    return copy;
}

std::vector<Reply> send_together(Store& store, const std::vector<Command>& commands) {
    auto replies = store.pipeline(commands);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].type == Reply::Type::Error)
            throw StoreError("redis " + commands[i].at(0) + " on " + store.server() +
                             " failed: " + replies[i].str);
    }
    return replies;
}

}  // namespace vanta::kel::vex
