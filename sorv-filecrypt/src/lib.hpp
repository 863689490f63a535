// The file encryption library in one include: the encrypted container
// (container.hpp) and the encrypted file store with its metadata record
// (file_store.hpp, file_meta.hpp).
#pragma once

#include "container.hpp"
#include "file_meta.hpp"
#include "file_store.hpp"
