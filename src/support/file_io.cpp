/*
 * Joins a system error's text and number into one line.
 */
#include "support/file_io.hpp"

namespace vorel {

std::string describe(const OsError& error) {
    return error.text + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace vorel
