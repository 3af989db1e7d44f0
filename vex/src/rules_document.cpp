#include "rules_document.hpp"

#include "rules_file.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

RulesDocument::~RulesDocument() {
    rules::release(doc_);
}

json& RulesDocument::any_change() {
    unchanged_ = false;
    drop_indexes();
    return doc_;
}

json& RulesDocument::sync() {
    unchanged_ = false;
    return doc_.at("SyncResponse");
}

void RulesDocument::read(json&& document, std::string&& text) {
    replace(std::move(document));
    text_.clear();
    text_.push_back(std::move(text));
    unchanged_ = true;
}

void RulesDocument::replace(json&& document) {
    drop_indexes();
    rules::release(doc_);
    doc_ = std::move(document);
    unchanged_ = false;
}

std::vector<std::string> RulesDocument::text() const {
    std::size_t expected = 0;
    for (const auto& p : text_) expected += p.size();
    return dump_indented_pieces(doc_, 4, expected);
}

void RulesDocument::written(std::vector<std::string>&& text) {
    text_ = std::move(text);
    unchanged_ = true;
}

void RulesDocument::drop_indexes() {
    index_.valid = false;
    owners_.valid = false;
    stream_ids_.valid = false;
}

bool RulesDocument::still_mine(const std::string& path) const {
    return unchanged_ && file_holds_last_text(path);
}

bool RulesDocument::file_holds_last_text(const std::string& path) const {
    return rules::file_holds(path, text_);
}

}  // namespace vanta::kel::vex
