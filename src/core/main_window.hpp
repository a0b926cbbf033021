/*
 * Main window operations, all addressing the window by main_label and returning failures as
 * Status.
 */
#pragma once

#include "core/app.hpp"
#include "support/result.hpp"

namespace vorel {

inline constexpr std::string_view main_label = "main";

Status create_main_window(App& app);
Status show_main_window(App& app);
Status hide_main_window(App& app);
Status toggle_main_window(App& app);

}  // namespace vorel
