// The whole library in one include.
#ifndef KETRA_FILESYSTEM_FILESYSTEM_HPP
#define KETRA_FILESYSTEM_FILESYSTEM_HPP

#include "filesystem/compound_operations.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"

#endif // KETRA_FILESYSTEM_FILESYSTEM_HPP
