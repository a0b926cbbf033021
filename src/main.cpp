/*
 * Hands the command line to the Linux backend, whose result becomes the exit code.
 */
#include "platform/linux/program/program.hpp"

int main(int argc, char** argv) { return vorel::linux_backend::run_program(argc, argv); }
