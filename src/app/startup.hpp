#pragma once

#include <span>
#include <string_view>

#include "core/app.hpp"
#include "support/result.hpp"

namespace vorel {

struct StartupStep {
    std::string_view name;
    Status (*run)(App& app);
};

// The start-up hook's steps, in the order they run.
std::span<const StartupStep> startup_steps();

// Runs the steps on the UI thread; the first failure stops the hook and is
// returned, and the caller ends the process with it.
Status run_startup(App& app);

}  // namespace vorel
