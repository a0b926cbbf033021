/*
 * Decides whether a script message counts as a call and unpacks it. The cheap checks on origin,
 * size and nonce setting run before parsing, so an oversized text is never parsed, and each later
 * check returns empty at the first mismatch.
 */
#include "platform/linux/shell/page_message.hpp"

namespace vorel::linux_backend {

bool is_within_origin(std::string_view uri, std::string_view origin) {
    if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
    const auto rest = uri.substr(origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<PageCall> parse_page_message(std::string_view text, std::string_view nonce, std::string_view page_uri,
                                           std::string_view origin) {
    if (!is_within_origin(page_uri, origin) || text.size() > max_page_message_bytes || nonce.empty()) return {};
    // With exceptions off, bad JSON gives a discarded value, which the object check below turns
    // away.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return {};
    const auto sent_nonce = message.find("nonce");
    if (sent_nonce == message.end() || !sent_nonce->is_string() || sent_nonce->get<std::string>() != nonce) return {};
    const auto id = message.find("id");
    const auto cmd = message.find("cmd");
    // An id of -1, 1.5 or "7" is refused; 7 passes.
    if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string()) return {};
    PageCall call;
    call.id = id->get<std::uint64_t>();
    call.command = cmd->get<std::string>();
    // Without args the call keeps its default, an empty object.
    if (const auto args = message.find("args"); args != message.end()) call.args = *args;
    return call;
}

}  // namespace vorel::linux_backend
