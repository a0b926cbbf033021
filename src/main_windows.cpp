/*
 * Takes the arguments as UTF-16 through wmain; the Windows backend's result becomes the exit code.
 */
#include "platform/windows/program.hpp"

int wmain(int argc, wchar_t** argv) {
    return vorel::windows_backend::run_program(argc, argv);
}
