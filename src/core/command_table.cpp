#include <array>

#include "core/command_args.hpp"
#include "core/commands.hpp"
#include "settings/token_store.hpp"

namespace vorel {
namespace names {
// Argument keys and command names as the page spells them.
inline constexpr char token[] = "token";
inline constexpr char set_api_token[] = "set_api_token";
}  // namespace names

namespace {

Result<bool> run_has_api_token(App& app) { return has_api_token(app); }
Status run_set_api_token(App& app, const std::string& token) { return set_api_token(app, token); }

const std::array table{
    // settings
    CommandSpec{"has_api_token", "", Runs::Sync, &invoke_without_arg<run_has_api_token>},
    CommandSpec{"set_api_token", names::token, Runs::Sync,
                &invoke_with_arg<std::string, run_set_api_token, names::set_api_token, names::token>},
    // capture
    // hosting
};

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

}  // namespace vorel
