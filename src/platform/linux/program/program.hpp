#pragma once

namespace vorel::linux_backend {

// Builds the program on the Linux desktop backends and runs it until exit.
int run_program(int argc, char** argv);

}  // namespace vorel::linux_backend
