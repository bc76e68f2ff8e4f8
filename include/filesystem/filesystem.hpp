// The whole library in one include.
/// \file
/// The whole library in one include: paths, filesystem_error, the file system
/// operations, the tree walk, directory handles and the compound operations.
#ifndef KETRA_FILESYSTEM_FILESYSTEM_HPP
#define KETRA_FILESYSTEM_FILESYSTEM_HPP

#include "filesystem/compound_operations.hpp"
#include "filesystem/directory.hpp"
#include "filesystem/exception.hpp"
#include "filesystem/operations.hpp"
#include "filesystem/path.hpp"
#include "filesystem/walk.hpp"

#endif // KETRA_FILESYSTEM_FILESYSTEM_HPP
