#pragma once

namespace vorel::windows_backend {

// The Windows program: the command line without any window.
int run_program(int argc, wchar_t** argv);

}  // namespace vorel::windows_backend
