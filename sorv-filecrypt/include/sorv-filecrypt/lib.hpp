// The file encryption library in one include: the encrypted container
// (container.hpp) and the encrypted file store with its metadata record
// (file_store.hpp, file_meta.hpp).
#pragma once

#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file_meta.hpp"
#include "sorv-filecrypt/file_store.hpp"
