#pragma once

#include <string>
#include <string_view>

namespace vorel::linux_backend {

// The script that every page gets before its own: window.__VOREL__ with
// invoke, listen, windowLabel and saveDialog. Calls carry nonce, which only
// this script knows, so a frame that did not get the script cannot call in.
std::string bridge_runtime_script(std::string_view window_label, std::string_view nonce);

}  // namespace vorel::linux_backend
