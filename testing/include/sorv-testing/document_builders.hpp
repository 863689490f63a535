// Documents for test tables, built like the CBOR values they hold.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "document-store/domain.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace sorv_test {

inline domain::Document D(std::vector<std::pair<std::string, CborValue>> entries = {}) {
  return domain::Document(cbor::cbor_map_from_pairs(std::move(entries)));
}

}  // namespace sorv_test
